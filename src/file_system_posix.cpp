// The POSIX stand-ins for the Win32 calls in win32_posix.h, and the POSIX side
// of the tool's own calls in file_system.h.
#include "file_system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction and sigprocmask are POSIX, not C++
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signals by which a user or the system asks the program to stop.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signal that has arrived, or 0. Set by the handler and read between
// two files, so that asking costs no call to the system.
volatile std::sig_atomic_t stop_arrived = 0;

extern "C" void note_stop(int signal_number) {
    stop_arrived = signal_number;
}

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
        // What the look found is what the open may rely on, so only a look
        // that found a plain file lists one.
        const bool plain = known && S_ISREG(st.st_mode);
        data->dwFileAttributes = type == DT_DIR   ? FILE_ATTRIBUTE_DIRECTORY
                                 : type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT
                                 : plain          ? 0
                                                  : FILE_ATTRIBUTE_DEVICE;
        const unsigned long long size = known ? static_cast<unsigned long long>(st.st_size) : 0;
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size);
        std::memcpy(data->cFileName, entry->d_name, length + 1);
        return true;
    }
}

// The descriptor that a file's handle carries, and back.
int descriptor_of(HANDLE file) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(file));
}

HANDLE handle_of(int descriptor) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle carries the descriptor, as Win32 handles are numbers
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(descriptor));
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

// The process's file creation mask. Reading it means setting it, but nothing
// else is created meanwhile: whatever runs beside the walk only reads.
mode_t creation_mask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Gives the new file `fd` the owner and group of `mode`, then its bits less
// the creation mask, as a file made with them would get. Only one who may
// give files away (root) can set another owner; anyone else's copy stays
// their own, as it was made, and nothing is said. A change refused (on a file
// system without owners or bits, say) leaves the copy as narrow as it was made.
void take_owner_and_bits(int fd, file_mode mode) {
    static_cast<void>(fchown(fd, static_cast<uid_t>(mode.owner), static_cast<gid_t>(mode.group)));
    static_cast<void>(fchmod(fd, static_cast<mode_t>(mode.bits) & ~creation_mask()));
}

// Whether `a` and `b` describe one file.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The copy takes the name by exchanging the two, which leaves the replaced
// file under the copy's name, where it can be looked at before it is let go:
// only if it is the damaged file (the one that `backup` names too) does the
// copy keep the name, and the spare name is removed. Anything else found
// there was put under the name by another program meanwhile, and gets its
// name back. Where no exchange is offered, the copy is renamed over the name.
bool replace_linked_file(const char* copy, const char* name, const char* backup) {
    struct stat damaged;
    if (lstat(backup, &damaged) != 0) return false;
    if (renameat2(AT_FDCWD, copy, AT_FDCWD, name, RENAME_EXCHANGE) != 0) {
        return not_offered_here(errno) && rename(copy, name) == 0;
    }
    struct stat replaced;
    if (lstat(copy, &replaced) == 0 && same_file(replaced, damaged)) {
        // Should this fail, the damaged file keeps a third name, and nothing is lost.
        unlink(copy);
        return true;
    }
    renameat2(AT_FDCWD, copy, AT_FDCWD, name, RENAME_EXCHANGE);
    return false;
}

bool remove_second_name(const char* extra, const char* name) {
    struct stat spare;
    struct stat named;
    if (lstat(extra, &spare) != 0 || lstat(name, &named) != 0 || !same_file(spare, named)) return false;
    return unlink(extra) == 0;
}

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

BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read_count, void* overlapped) {
    *read_count = 0;
    if (overlapped != nullptr) return FALSE;
    ssize_t got = 0;
    do {
        got = read(descriptor_of(file), buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return FALSE;
    *read_count = static_cast<DWORD>(got);
    return TRUE;
}

BOOL CloseHandle(HANDLE file) {
    return close(descriptor_of(file)) == 0 ? TRUE : FALSE;
}

HANDLE open_plain_file(const char* name, DWORD listed, file_mode* mode) {
    struct stat st;
    // The listing looked at the entry with fstatat() just before, and lists a
    // plain file only when it found one. Anything else listed (a device, a
    // FIFO, a link) is looked at again and opened only if it is a plain file
    // now, since opening some devices has effects of its own.
    if ((listed & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 &&
        (lstat(name, &st) != 0 || !S_ISREG(st.st_mode))) {
        return INVALID_HANDLE_VALUE;
    }
    // Whatever may have been swapped in since: a link is not followed, a FIFO
    // does not block, a terminal does not become ours, and a socket does not
    // open. Only one who may make device nodes here could swap in a device.
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    mode->bits = static_cast<unsigned>(st.st_mode) & 0666U;
    mode->owner = static_cast<std::uint32_t>(st.st_uid);
    mode->group = static_cast<std::uint32_t>(st.st_gid);
    return handle_of(fd);
}

std::FILE* create_new_file(const char* name, file_mode mode) {
    // Until it has the file's owner, only its maker may read it.
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        static_cast<mode_t>(mode.bits & 0600U));
    if (fd < 0) return nullptr;
    take_owner_and_bits(fd, mode);
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        unlink(name);
    }
    return file;
}

void give_attributes(const char* /*name*/, file_mode /*mode*/) {}

bool worth_another_try(unsigned /*attempt*/) {
    return false;
}

bool can_be_moved(const char* /*name*/) {
    return true;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool start_write_back(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    // Only a request, which some file systems do not take: the flush waits either way.
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

std::uint32_t files_to_hold_open() {
    // Standard input, output and error, the file being read, a listing, and room to spare.
    constexpr rlim_t kept = 16;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    if (limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    if (limit.rlim_cur <= kept + 2) return 1;
    const rlim_t half = (limit.rlim_cur - kept) / 2;
    return half >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(half);
}

void defer_interruptions() {
    // Output that cannot be delivered is lost, but the repairs must go on.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit then fails with EFBIG, and its copy is
    // removed and reported like any other failed write.
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction hold {};
    hold.sa_handler = note_stop;
    sigemptyset(&hold.sa_mask);
    // Restarted, a call that the signal comes during goes on as if it had not come.
    hold.sa_flags = SA_RESTART;
    sigset_t caught;
    sigemptyset(&caught);
    for (const int signal_number : stop_signals) {
        // One that the program was started with ignored (under nohup, say) stays ignored.
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        if (sigaction(signal_number, &hold, nullptr) == 0) sigaddset(&caught, signal_number);
    }
    // Blocked from the start, a stop would never be noticed.
    sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

void deliver_deferred_interruption() {
    const int arrived = stop_arrived;
    if (arrived == 0) return;
    // What the run has done must be on the screen or in the pipe before it ends.
    std::fflush(stdout);
    // The signal now takes its usual effect and ends the process with its own
    // status, so that a shell sees an interrupted run.
    std::signal(arrived, SIG_DFL);
    std::raise(arrived);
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

bool name_reaches_only_itself(const char* /*name*/) {
    return true;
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
