// The Windows side of the tool's own calls in file_system.h. The Win32 calls
// themselves come straight from <windows.h>.
#include "file_system.h"

#include <atomic>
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

// Set on the console's own control thread, read by the walk between files.
std::atomic<bool> stop_asked{false};

// Holds Ctrl-C and Ctrl-Break off until the walk is between two files; any
// other event takes its usual course.
BOOL WINAPI hold_stop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    stop_asked = true;
    return TRUE;
}

}  // namespace

HANDLE open_plain_file(const char* name, DWORD /*listed*/, file_mode* mode) {
    // Others may read the file meanwhile, but not change it under the read.
    const HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    // A name such as "CON.jpg" can open a device; reading one could block the walk.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    mode->bits = 0;
    return handle;
}

std::FILE* create_new_file(const char* name, file_mode /*mode*/) {
    // CREATE_NEW fails when anything of that name exists, so nothing is replaced.
    const HANDLE handle = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    std::FILE* file = stream_for(handle, _O_WRONLY, "wb");
    if (file == nullptr) DeleteFileA(name);
    return file;
}

bool flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the C runtime hands out the handle as an integer
    auto* const handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != FALSE;
}

void defer_interruptions() {
    // A program started with Ctrl-C ignored never sees it here, so it stays ignored.
    SetConsoleCtrlHandler(hold_stop, TRUE);
}

void deliver_deferred_interruption() {
    if (!stop_asked) return;
    std::fflush(stdout);
    // What Windows's own handler does for Ctrl-C: end with this status.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

std::size_t longest_entry_name() {
    // NTFS, FAT32 and exFAT all stop one name at 255 characters.
    return 255;
}

bool output_is_terminal() {
    DWORD console_mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &console_mode) != FALSE;
}
