// The Windows side of the tool's own calls in file_system.h. The Win32 calls
// themselves come straight from <windows.h>.
#include "file_system.h"

#include <cstdint>

#include <fcntl.h>
#include <io.h>

namespace {

// Wraps an open Win32 handle in a stdio stream; the stream then owns it. On
// failure the handle is closed and nullptr returned.
std::FILE* stream_for(HANDLE handle, int open_flags, const char* mode) {
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), open_flags | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, mode);
    if (file == nullptr) _close(fd);
    return file;
}

}  // namespace

std::FILE* open_plain_file(const char* name, file_mode* mode) {
    // Others may read the file meanwhile, but not change it under the read.
    const HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A name such as "CON.jpg" can open a device; reading one could block the walk.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return nullptr;
    }
    mode->bits = 0;
    return stream_for(handle, _O_RDONLY, "rb");
}

std::FILE* create_new_file(const char* name, file_mode) {
    // CREATE_NEW fails when anything of that name exists, so nothing is replaced.
    const HANDLE handle = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    std::FILE* file = stream_for(handle, _O_WRONLY, "wb");
    if (file == nullptr) DeleteFileA(name);
    return file;
}

std::size_t longest_entry_name() {
    // NTFS, FAT32 and exFAT all stop one name at 255 characters.
    return 255;
}

bool output_is_terminal() {
    DWORD console_mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &console_mode) != FALSE;
}
