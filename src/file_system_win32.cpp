// The Windows side of the tool's own calls in file_system.h. The Win32 calls
// themselves come straight from <windows.h>.
#include "file_system.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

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

// The console's output code page before the run changed it; 0 while unchanged.
UINT code_page_before = 0;

// Set on the console's own control thread, read by the walk between files.
std::atomic<bool> stop_asked{false};

// Holds Ctrl-C and Ctrl-Break off until the walk is between two files; any
// other event takes its usual course.
//
// The console's thread that runs this then waits, never to return: the stop
// ends the process with it parked in that wait. Were it left to return, its
// own end could overlap the end of the process, and Wine (8.0) ends a thread
// still running at the process's end with a signal: one that lands while the
// thread's end holds the C library's loader lock leaves that lock held for
// good, the process's end then waits on it for ever, and Wine's server kills
// the process (SIGKILL), losing its exit status.
BOOL WINAPI hold_stop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    stop_asked = true;
    for (;;) Sleep(INFINITE);
}

}  // namespace

bool replace_linked_file(const char* copy, const char* name, const char* /*backup*/, const file_mode& /*source*/) {
    return MoveFileExA(copy, name, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool remove_second_name(const char* extra, const char* /*name*/) {
    return DeleteFileA(extra) != FALSE;
}

namespace {

// Opens `name` for reading as open_plain_file() does, letting others do what `sharing` lets them.
HANDLE open_for_reading(const char* name, DWORD sharing) {
    if (!name_reaches_only_itself(name)) return INVALID_HANDLE_VALUE;
    const HANDLE handle = CreateFileA(name, GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    // A name such as "CON.jpg" can open a device; reading one could block the walk.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

HANDLE open_plain_file(const char* name, DWORD /*listed*/) {
    // Others may read the file meanwhile, but not change it under the read.
    return open_for_reading(name, FILE_SHARE_READ);
}

HANDLE open_to_look(const char* name, DWORD /*listed*/) {
    // Held open ahead of the walk for as long as it takes to come to it.
    return open_for_reading(name, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

bool read_at(HANDLE file, std::uint64_t offset, void* buffer, DWORD count, DWORD* got) {
    *got = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (ReadFile(file, buffer, count, got, &at) != FALSE) return true;
    // A read from an offset, even on a handle opened for plain reads, ends so
    // at the end of the file, where a read from the file's position succeeds.
    return GetLastError() == ERROR_HANDLE_EOF;
}

bool read_at_from_memory(HANDLE /*file*/, std::uint64_t /*offset*/, void* /*buffer*/, DWORD /*count*/, DWORD* got) {
    *got = 0;
    return false;
}

void bring_into_memory(HANDLE file, std::uint64_t offset, std::uint64_t length) {
    constexpr DWORD piece = 64 * 1024;
    unsigned char dropped[piece];
    for (std::uint64_t done = 0; done < length;) {
        DWORD got = 0;
        const DWORD count = length - done < piece ? static_cast<DWORD>(length - done) : piece;
        if (!read_at(file, offset + done, dropped, count, &got) || got == 0) return;
        done += got;
    }
}

void bring_listing_into_memory(const char* name, unsigned levels_up, const directory_mark& /*above*/) {
    char pattern[MAX_PATH];
    std::size_t length = 0;
    for (unsigned i = 0; i <= levels_up; ++i) {
        const char* const part = i < levels_up ? "..\\" : name;
        const char* const end = i < levels_up ? "" : "\\*.*";
        const int wrote = std::snprintf(pattern + length, sizeof pattern - length, "%s%s", part, end);
        if (wrote < 0 || static_cast<std::size_t>(wrote) >= sizeof pattern - length) return;
        length += static_cast<std::size_t>(wrote);
    }
    WIN32_FIND_DATAA data;
    const HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return;
    // About 64 KiB of entries as the system returns them, names and all.
    constexpr unsigned most_entries = 2048;
    for (unsigned i = 1; i < most_entries && FindNextFileA(find, &data) != FALSE; ++i) {
    }
    FindClose(find);
}

bool measure_plain_file(HANDLE file, DWORD listed, std::uint64_t* size, file_mode* mode) {
    LARGE_INTEGER bytes;
    if (GetFileSizeEx(file, &bytes) == FALSE) return false;
    *size = static_cast<std::uint64_t>(bytes.QuadPart);
    // As the listing gave them: asking the file would cost a call more.
    *mode = file_mode{listed & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0, 0, 0, 0, 0};
    return true;
}

void keep_rights_of_owning_group(HANDLE /*file*/, file_mode* /*mode*/) {}

bool unchanged_since_read(const char* name, const file_mode& /*source*/, std::uint32_t size) {
    WIN32_FILE_ATTRIBUTE_DATA now;
    return GetFileAttributesExA(name, GetFileExInfoStandard, &now) != FALSE &&
           (now.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && now.nFileSizeHigh == 0 && now.nFileSizeLow == size;
}

std::FILE* create_new_file(const char* name, file_mode /*mode*/) {
    // CREATE_NEW fails when anything of that name exists, so nothing is replaced.
    const HANDLE handle = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    std::FILE* file = stream_for(handle, _O_WRONLY, "wb");
    if (file == nullptr) DeleteFileA(name);
    return file;
}

void give_attributes(const char* name, file_mode mode) {
    if (mode.bits != 0) SetFileAttributesA(name, mode.bits);
}

bool worth_another_try(unsigned attempt) {
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
    // 10, 20, 40, 80 and 150 ms: most holds end within the first pauses.
    constexpr DWORD pauses[] = {10, 20, 40, 80, 150};
    if (attempt >= sizeof pauses / sizeof pauses[0]) return false;
    Sleep(pauses[attempt]);
    return true;
}

bool can_be_moved(const char* name) {
    for (unsigned attempt = 0;; ++attempt) {
        // What a move opens: a handle of ours that lacked FILE_SHARE_DELETE
        // would refuse it too, so none may be open on the file by now.
        const HANDLE file = CreateFileA(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        if (!worth_another_try(attempt)) return false;
    }
}

bool flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the C runtime hands out the handle as an integer
    auto* const handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != FALSE;
}

bool start_write_back(std::FILE* file) {
    return std::fflush(file) == 0;
}

bool write_file_system_back(std::FILE* /*file*/) {
    return false;
}

bool confirm_written_back(std::FILE* file) {
    return flush_to_disk(file);
}

namespace {

// What a started thread is to run, handed to it on the heap.
struct thread_start {
    void (*work)(void*);
    void* argument;
};

DWORD WINAPI run_started_thread(LPVOID start) {
    const thread_start what = *static_cast<thread_start*>(start);
    delete static_cast<thread_start*>(start);
    what.work(what.argument);
    return 0;
}

}  // namespace

bool start_thread(void (*work)(void*), void* argument, started_thread* thread) {
    auto* start = new (std::nothrow) thread_start{work, argument};
    if (start == nullptr) return false;
    constexpr SIZE_T stack_size = SIZE_T{256} * 1024;
    const HANDLE started = CreateThread(nullptr, stack_size, run_started_thread, start,
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (started == nullptr) {
        delete start;
        return false;
    }
    thread->handle = started;
    return true;
}

void join_thread(started_thread thread) {
    WaitForSingleObject(thread.handle, INFINITE);
    CloseHandle(thread.handle);
}

bool current_directory_in_memory() {
    return false;
}

std::uint32_t files_to_hold_open() {
    return 256;
}

void defer_interruptions() {
    // A program started with Ctrl-C ignored never sees it here, so it stays ignored.
    SetConsoleCtrlHandler(hold_stop, TRUE);
}

void deliver_deferred_interruption() {
    if (!stop_asked) return;
    std::fflush(stdout);
    end_console_output();
    // What Windows's own handler does for Ctrl-C: end with this status.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool mark_current_directory(directory_mark* mark) {
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS; reading its
    // attributes is all that is asked, which any folder that can be entered
    // allows.
    const HANDLE folder = CreateFileA(".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(folder, &info) != FALSE;
    CloseHandle(folder);
    if (!known) return false;
    mark->device = info.dwVolumeSerialNumber;
    mark->inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool return_to_parent(const directory_mark& /*mark*/) {
    return SetCurrentDirectoryA("..") != FALSE;
}

bool name_reaches_only_itself(const char* name) {
    // No entry's own name holds these; a listed one that does was converted
    // to the ANSI code page with its best fit, where a fullwidth "\" or ":"
    // becomes the plain one, and names a path or a stream instead. Looked for
    // in UTF-16, since in a double-byte code page a character's second byte
    // may be that of "\".
    WCHAR wide[MAX_PATH];
    const int units = MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH);
    if (units == 0) return false;
    for (int i = 0; i + 1 < units; ++i) {
        if (wide[i] < 0x20 || std::wcschr(L"\"*/:<>?\\|", wide[i]) != nullptr) return false;
    }
    const std::size_t length = std::strlen(name);
    return length == 0 || (name[length - 1] != '.' && name[length - 1] != ' ');
}

std::size_t longest_entry_name() {
    // NTFS, FAT32 and exFAT all stop one name at 255 characters.
    return 255;
}

bool full_path_fits(const char* name) {
    // Counted as Windows counts it, in UTF-16 units.
    WCHAR wide[MAX_PATH];
    WCHAR full[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH) == 0) return false;
    const DWORD length = GetFullPathNameW(wide, MAX_PATH, full, nullptr);
    return length != 0 && length < MAX_PATH;
}

listed_name name_listed_in(const WIN32_FIND_DATAA& data) {
    // A name that does not fit comes (under Wine, where this was seen) as
    // many whole characters as fit and no terminating NUL, and the bytes after
    // them keep what an earlier entry left there, a NUL maybe. A character
    // takes at most 4 bytes, so only a name that ends 4 bytes or more before
    // the end of cFileName is sure to be whole.
    constexpr std::size_t longest_sure = MAX_PATH - 4;
    const auto length = static_cast<std::size_t>(std::find(data.cFileName, data.cFileName + MAX_PATH, '\0') -
                                                 data.cFileName);
    if (length <= longest_sure) return {true, length};
    // A message may show only what was surely written, and no part of a character.
    std::size_t shown = longest_sure;
    while (shown > 0 && MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, data.cFileName, static_cast<int>(shown),
                                            nullptr, 0) == 0) {
        --shown;
    }
    return {false, shown};
}

bool output_is_terminal() {
    DWORD console_mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &console_mode) != FALSE;
}

void begin_console_output() {
    // Names come in the process's code page: UTF-8 where the manifest's
    // setting is honoured. Before that, the console stays as the user had it.
    if (GetACP() != CP_UTF8 || !output_is_terminal()) return;
    const UINT before = GetConsoleOutputCP();
    if (before == 0 || before == CP_UTF8 || SetConsoleOutputCP(CP_UTF8) == FALSE) return;
    code_page_before = before;
}

void end_console_output() {
    if (code_page_before == 0) return;
    // What is still buffered must reach the console in the code page it was written for.
    std::fflush(stdout);
    SetConsoleOutputCP(code_page_before);
    code_page_before = 0;
}
