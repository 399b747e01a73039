// The POSIX stand-ins for the Win32 calls in win32_posix.h, and the POSIX side
// of the tool's own calls in file_system.h.
#include "file_system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction and sigprocmask are POSIX, not C++
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signals by which a user or the system asks the program to stop.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

struct find_state {
    DIR* dir;
};

// Fills `data` from the next entry of `dir` that fits; false at the end or on error.
bool read_entry(DIR* dir, WIN32_FIND_DATAA* data) {
    for (;;) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) return false;
        const std::size_t length = std::strlen(entry->d_name);
        if (length >= MAX_PATH) continue;

        struct stat st;
        const bool known = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN && known) {
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        data->dwFileAttributes = type == DT_DIR   ? FILE_ATTRIBUTE_DIRECTORY
                                 : type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT
                                                  : 0;
        const unsigned long long size = known ? static_cast<unsigned long long>(st.st_size) : 0;
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size);
        std::memcpy(data->cFileName, entry->d_name, length + 1);
        return true;
    }
}

// Opens the directory `name` only to make it current or look at it, never
// through a link; -1 on failure.
int open_directory(const char* name) {
#ifdef O_PATH
    // O_PATH needs only search permission, as chdir() does.
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
    return open(name, flags);
}

// Whether `error`, from a rename that refuses to replace, means only that the
// file system offers no such rename.
bool not_offered_here(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Whether `now` is the empty file that `claimed` describes. A file made after
// ours was removed may get its inode number again, but not its change time.
bool is_placeholder(const struct stat& now, const struct stat& claimed) {
    return S_ISREG(now.st_mode) && now.st_size == 0 && now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino &&
           now.st_ctim.tv_sec == claimed.st_ctim.tv_sec && now.st_ctim.tv_nsec == claimed.st_ctim.tv_nsec;
}

// Whether `name` is a file, not a link, from which nothing can be read.
bool reads_as_empty(const char* name) {
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    char byte = 0;
    const bool empty = read(fd, &byte, 1) == 0;
    close(fd);
    return empty;
}

// Whether `name` still holds the placeholder that `claimed` describes (null
// where it could not be looked at then). Where the name cannot be looked at
// now either, an empty file there is taken for ours: it was made exclusively a
// moment ago, and leaving it would leave the name taken by nothing.
bool is_our_placeholder(const char* name, const struct stat* claimed) {
    struct stat now;
    if (lstat(name, &now) != 0) return reads_as_empty(name);
    if (claimed == nullptr) return S_ISREG(now.st_mode) && now.st_size == 0;
    return is_placeholder(now, *claimed);
}

// Moves `existing` to `new_name` where the file system can neither rename
// without replacing nor link: the new name is first claimed with an empty file
// of our own, which only succeeds where no entry of that name exists, and is
// then replaced in one rename. A name that existed before is never touched.
bool move_onto_placeholder(const char* existing, const char* new_name) {
    const int fd = open(new_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat claimed;
    const bool known = fstat(fd, &claimed) == 0;
    close(fd);
    // Another program may have put a file of its own there meanwhile, which a
    // rename would replace: the rename is made only over what is surely ours.
    struct stat now;
    if (known && lstat(new_name, &now) == 0 && is_placeholder(now, claimed) && rename(existing, new_name) == 0) {
        return true;
    }
    const int error = errno;
    if (is_our_placeholder(new_name, known ? &claimed : nullptr)) unlink(new_name);
    errno = error;
    return false;
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
    if (std::strcmp(pattern, "*.*") != 0) return INVALID_HANDLE_VALUE;
    DIR* dir = opendir(".");
    if (dir == nullptr) return INVALID_HANDLE_VALUE;
    auto* state = new (std::nothrow) find_state{dir};
    if (state == nullptr || !read_entry(dir, data)) {
        delete state;
        closedir(dir);
        return INVALID_HANDLE_VALUE;
    }
    return state;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    return read_entry(static_cast<find_state*>(find)->dir, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
    auto* state = static_cast<find_state*>(find);
    const int result = closedir(state->dir);
    delete state;
    return result == 0 ? TRUE : FALSE;
}

BOOL SetCurrentDirectoryA(LPCSTR name) {
    const int fd = open_directory(name);
    if (fd < 0) return FALSE;
    const int result = fchdir(fd);
    close(fd);
    return result == 0 ? TRUE : FALSE;
}

BOOL MoveFileA(LPCSTR existing, LPCSTR new_name) {
    if (renameat2(AT_FDCWD, existing, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) return TRUE;
    if (!not_offered_here(errno)) return FALSE;
    // link() fails when the new name exists, which is the guarantee we need.
    if (link(existing, new_name) == 0) {
        if (unlink(existing) == 0) return TRUE;
        unlink(new_name);
        return FALSE;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return FALSE;
    return move_onto_placeholder(existing, new_name) ? TRUE : FALSE;
}

BOOL CreateHardLinkA(LPCSTR new_link, LPCSTR existing, void* security) {
    if (security != nullptr) return FALSE;
    return link(existing, new_link) == 0 ? TRUE : FALSE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags) {
    if (flags == 0) return MoveFileA(existing, new_name);
    if (flags != MOVEFILE_REPLACE_EXISTING) return FALSE;
    return rename(existing, new_name) == 0 ? TRUE : FALSE;
}

BOOL DeleteFileA(LPCSTR name) {
    return unlink(name) == 0 ? TRUE : FALSE;
}

std::FILE* open_plain_file(const char* name, file_mode* mode, std::uint64_t* length) {
    // Look before opening, so that a device is never even opened (opening some
    // has effects of its own); look again after, for a swap in between.
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    mode->bits = static_cast<unsigned>(st.st_mode) & 0666U;
    *length = static_cast<std::uint64_t>(st.st_size);
    return file;
}

std::FILE* create_new_file(const char* name, file_mode mode) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        static_cast<mode_t>(mode.bits));
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        unlink(name);
    }
    return file;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

void defer_interruptions() {
    // Output that cannot be delivered is lost, but the repairs must go on.
    std::signal(SIGPIPE, SIG_IGN);
    // A blocked signal stays pending even if ignored, and delivering it later
    // would end a run that was started to ignore it (under nohup, say).
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : stop_signals) {
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&held, signal_number);
    }
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

void deliver_deferred_interruption() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return;
    sigset_t arrived;
    sigemptyset(&arrived);
    bool any = false;
    for (const int signal_number : stop_signals) {
        if (sigismember(&pending, signal_number) == 1) {
            sigaddset(&arrived, signal_number);
            any = true;
        }
    }
    if (!any) return;
    // What the run has done must be on the screen or in the pipe before it ends.
    std::fflush(stdout);
    for (const int signal_number : stop_signals) {
        if (sigismember(&arrived, signal_number) == 1) std::signal(signal_number, SIG_DFL);
    }
    // The pending signal is delivered here, and ends the process with its own
    // status, so that a shell sees an interrupted run.
    sigprocmask(SIG_UNBLOCK, &arrived, nullptr);
}

bool mark_current_directory(directory_mark* mark) {
    struct stat st;
    if (stat(".", &st) != 0) return false;
    mark->device = static_cast<std::uint64_t>(st.st_dev);
    mark->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool return_to_parent(const directory_mark& mark) {
    const int fd = open_directory("..");
    if (fd < 0) return false;
    // Looked at before it is entered, so that the wrong directory is never
    // even made current.
    struct stat st;
    const bool same = fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == mark.device &&
                      static_cast<std::uint64_t>(st.st_ino) == mark.inode;
    const bool back = same && fchdir(fd) == 0;
    close(fd);
    return back;
}

std::size_t longest_entry_name() {
    return NAME_MAX;
}

listed_name name_listed_in(const WIN32_FIND_DATAA& data) {
    return {true, std::strlen(data.cFileName)};
}

bool output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

void begin_console_output() {}

void end_console_output() {}
