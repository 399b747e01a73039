// Test-only, loaded with LD_PRELOAD into the real program: has its helpers
// read ahead wherever the test's folder is, and can make the calls that open
// or read a file fail with EIO on every thread but the one that runs main, so
// on the helpers and on no other. The walk must then open and read each photo
// itself, with the outcome of a run that has no helpers. The program has its
// helpers read only where its own read would wait for the disk, and never on
// a file system in memory: so every read that is not to wait (RWF_NOWAIT)
// would, and a look at tmpfs (statfs) tells of a disk's instead.
//
//   KORVEL_FAIL_HELPERS      "open": their opens fail; "read": their reads
//                            from an offset fail, after the open went
//                            through; unset: nothing fails
//   KORVEL_FAIL_HELPERS_LOG  a file that gets, as the program ends, how many
//                            calls were failed, so that a test can tell that
//                            the helpers really tried
//   KORVEL_HOLD_LISTING      a file that a helper creates as it opens a folder
//                            to list it, and then holds that open up for a
//                            minute, as a file system that does not answer
//                            would; if the minute ends, it writes "held to
//                            the end" into the file. Once the walk waits
//                            for the helpers meanwhile, it creates the file
//                            of that name with ".waited" added
//
// Whether a helper gets to a photo before the walk does is the scheduler's
// choice, and a loaded machine can let the walk take every photo itself. So
// the walk's first open of a photo after the helpers were set going waits
// (10 s at most) until a helper has made a call of its own.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::atomic<long> failed{0};
std::atomic<long> helper_calls{0};
std::atomic<bool> helpers_set_going{false};
bool walk_waited = false;  // only the walk's thread touches it

bool on_walk_thread() {
    return syscall(SYS_gettid) == getpid();
}

// Holds the walk's first open of a photo once the helpers were set going
// until one of them has made a call, so that one surely does.
void wait_for_a_helper(const char* name) {
    const std::size_t length = std::strlen(name);
    if (walk_waited || !helpers_set_going || length < 4 || std::strcmp(name + length - 4, ".jpg") != 0) return;
    walk_waited = true;
    for (int waited = 0; helper_calls == 0 && waited < 10000; ++waited) usleep(1000);
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether this call of the kind `kind` ("open" or "read") is to fail.
bool fails(const char* kind) {
    if (on_walk_thread()) return false;
    ++helper_calls;
    const char* planned = std::getenv("KORVEL_FAIL_HELPERS");
    if (planned == nullptr || std::strcmp(planned, kind) != 0) return false;
    ++failed;
    errno = EIO;
    return true;
}

struct failures_logged {
    failures_logged() = default;
    failures_logged(const failures_logged&) = delete;
    failures_logged& operator=(const failures_logged&) = delete;
    ~failures_logged() {
        const char* path = std::getenv("KORVEL_FAIL_HELPERS_LOG");
        if (path == nullptr) return;
        if (std::FILE* log = std::fopen(path, "w")) {
            std::fprintf(log, "%ld\n", failed.load());
            std::fclose(log);
        }
    }
} const logged_at_exit;

std::atomic<bool> listing_held{false};

// Holds a helper's open of a folder for listing up, as KORVEL_HOLD_LISTING asks.
void hold_listing(int flags) {
    const char* path = std::getenv("KORVEL_HOLD_LISTING");
    if (path == nullptr || on_walk_thread() || (flags & O_DIRECTORY) == 0 || (flags & O_PATH) != 0) return;
    ++helper_calls;
    listing_held = true;
    if (std::FILE* mark = std::fopen(path, "w")) std::fclose(mark);
    for (int waited = 0; waited < 6000; ++waited) usleep(10000);
    if (std::FILE* mark = std::fopen(path, "w")) {
        std::fputs("held to the end", mark);
        std::fclose(mark);
    }
}

// Tells the test, through KORVEL_HOLD_LISTING, that the walk waits while a listing is held up.
void note_walk_waiting() {
    const char* path = std::getenv("KORVEL_HOLD_LISTING");
    if (path == nullptr || !listing_held || !on_walk_thread()) return;
    char waited[4096];
    if (std::snprintf(waited, sizeof waited, "%s.waited", path) >= static_cast<int>(sizeof waited)) return;
    if (std::FILE* mark = std::fopen(waited, "w")) std::fclose(mark);
}

int open_with(const char* which, const char* name, int flags, va_list rest) {
    using function = int (*)(const char*, int, ...);
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) mode = va_arg(rest, mode_t);
    if (on_walk_thread()) wait_for_a_helper(name);
    hold_listing(flags);
    if (fails("open")) return -1;
    return real<function>(which)(name, flags, mode);
}

int openat_with(const char* which, int folder, const char* name, int flags, va_list rest) {
    using function = int (*)(int, const char*, int, ...);
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) mode = va_arg(rest, mode_t);
    hold_listing(flags);
    if (fails("open")) return -1;
    return real<function>(which)(folder, name, flags, mode);
}

ssize_t pread_with(const char* which, int fd, void* buffer, size_t count, off_t offset) {
    using function = ssize_t (*)(int, void*, size_t, off_t);
    if (fails("read")) return -1;
    return real<function>(which)(fd, buffer, count, offset);
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,cert-dcl50-cpp): the C library's own declarations
extern "C" int statfs(const char* path, struct statfs* about) noexcept {
    using function = int (*)(const char*, struct statfs*);
    constexpr long tmpfs = 0x01021994;
    constexpr long ext4 = 0xEF53;
    const int result = real<function>("statfs")(path, about);
    if (result == 0 && static_cast<long>(about->f_type) == tmpfs) about->f_type = ext4;
    return result;
}

extern "C" int open(const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int result = open_with("open", name, flags, rest);
    va_end(rest);
    return result;
}

extern "C" int open64(const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int result = open_with("open64", name, flags, rest);
    va_end(rest);
    return result;
}

extern "C" int openat(int folder, const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int result = openat_with("openat", folder, name, flags, rest);
    va_end(rest);
    return result;
}

extern "C" int openat64(int folder, const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int result = openat_with("openat64", folder, name, flags, rest);
    va_end(rest);
    return result;
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return pread_with("pread", fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return pread_with("pread64", fd, buffer, count, offset);
}
extern "C" ssize_t preadv2(int fd, const iovec* pieces, int count, off_t offset, int flags) {
    using function = ssize_t (*)(int, const iovec*, int, off_t, int);
    if ((flags & RWF_NOWAIT) != 0) {
        helpers_set_going = true;
        errno = EAGAIN;
        return -1;
    }
    return real<function>("preadv2")(fd, pieces, count, offset, flags);
}

// The walk's waits for the helpers, which say so while a listing is held up.
extern "C" int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* until) {
    using function = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    note_walk_waiting();
    return real<function>("pthread_cond_clockwait")(condition, mutex, clock, until);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex, const struct timespec* until) {
    using function = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    note_walk_waiting();
    return real<function>("pthread_cond_timedwait")(condition, mutex, until);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name,cert-dcl50-cpp)
