#include "fail_calls.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>  // NOLINT(modernize-deprecated-headers): the C declaration of ::rename that is replaced here
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

struct plan {
    int calls_seen = 0;
    int first = 0;  // 0: nothing planned
    int count = 0;
    int error = 0;
};

struct hook {
    int calls_seen = 0;
    int call = 0;  // 0: nothing to run
    std::function<void()> action;
};

constexpr int call_kinds = 9;
plan plans[call_kinds];
hook hooks[call_kinds];
int injected = 0;

bool renumbering = false;
std::atomic<bool> reads_wait{false};

// The thread that runs the test, and the walk in it: what the program's
// helper threads call is neither counted nor failed, so that the Nth call is
// the walk's own in every run.
std::thread::id test_thread;

// Far above any number a test's files get, and never a real one again.
constexpr ino_t renumbered = ino_t{1} << 62;

void clear_plans() {
    for (plan& p : plans) p = plan{};
    for (hook& h : hooks) h = hook{};
    injected = 0;
    renumbering = false;
    reads_wait = false;
}

// Runs the test's action if it is due before this call of `which`.
void run_hook(failing_call which) {
    hook& h = hooks[static_cast<int>(which)];
    if (h.call == 0 || ++h.calls_seen != h.call) return;
    // Taken out first: the action may make calls of the same kind itself.
    const std::function<void()> action = std::move(h.action);
    h = hook{};
    action();
}

// Whether this call of `which` is one of those planned to fail.
bool due(failing_call which) {
    if (std::this_thread::get_id() != test_thread) return false;
    run_hook(which);
    plan& p = plans[static_cast<int>(which)];
    if (p.first == 0) return false;
    const int call = ++p.calls_seen;
    if (call < p.first || call >= p.first + p.count) return false;
    errno = p.error;
    ++injected;
    return true;
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether one of this process's descriptors is open on the file `st` describes.
bool held_open(const struct stat& st) {
    DIR* open_files = opendir("/proc/self/fd");
    if (open_files == nullptr) return false;
    bool held = false;
    while (const dirent* entry = readdir(open_files)) {
        if (entry->d_name[0] == '.') continue;
        const auto fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
        struct stat open_file;
        if (fstat(fd, &open_file) == 0 && open_file.st_dev == st.st_dev && open_file.st_ino == st.st_ino) held = true;
    }
    closedir(open_files);
    return held;
}

}  // namespace

void fail_calls(failing_call which, int first, int count, int error) {
    plans[static_cast<int>(which)] = plan{0, first, count, error};
}

void before_call(failing_call which, int call, std::function<void()> action) {
    hooks[static_cast<int>(which)] = hook{0, call, std::move(action)};
}

void make_reads_wait() {
    reads_wait = true;
}

void renumber_closed_files() {
    renumbering = true;
}

int failures_injected() {
    return injected;
}

fail_calls_scope::fail_calls_scope() {
    clear_plans();
    test_thread = std::this_thread::get_id();
}

fail_calls_scope::~fail_calls_scope() {
    clear_plans();
}

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                         unsigned int flags) noexcept {
    using function = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto next = real<function>("renameat2");
    return due(failing_call::no_replace_rename) || due(failing_call::rename)
               ? -1
               : next(old_dir, old_name, new_dir, new_name, flags);
}

extern "C" int rename(const char* old_name, const char* new_name) noexcept {
    using function = int (*)(const char*, const char*);
    static const auto next = real<function>("rename");
    return due(failing_call::rename) ? -1 : next(old_name, new_name);
}

extern "C" int link(const char* existing, const char* new_link) noexcept {
    using function = int (*)(const char*, const char*);
    static const auto next = real<function>("link");
    return due(failing_call::link) ? -1 : next(existing, new_link);
}

extern "C" int unlink(const char* name) noexcept {
    using function = int (*)(const char*);
    static const auto next = real<function>("unlink");
    return due(failing_call::remove) ? -1 : next(name);
}

// The C library declares this one without noexcept: it is a cancellation point.
extern "C" int fsync(int fd) {
    using function = int (*)(int);
    static const auto next = real<function>("fsync");
    return due(failing_call::flush) ? -1 : next(fd);
}

// Only a wait is a flush: a request to begin writing tells nothing.
extern "C" int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
    using function = int (*)(int, off64_t, off64_t, unsigned int);
    static const auto next = real<function>("sync_file_range");
    const bool waits = (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0;
    return waits && due(failing_call::flush) ? -1 : next(fd, offset, length, flags);
}

extern "C" int syncfs(int fd) noexcept {
    using function = int (*)(int);
    static const auto next = real<function>("syncfs");
    return due(failing_call::flush_all) ? -1 : next(fd);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept {
    using function = int (*)(int, uid_t, gid_t);
    static const auto next = real<function>("fchown");
    return due(failing_call::change_owner) ? -1 : next(fd, owner, group);
}

extern "C" int fchdir(int fd) noexcept {
    using function = int (*)(int);
    static const auto next = real<function>("fchdir");
    return due(failing_call::change_directory) ? -1 : next(fd);
}

extern "C" ssize_t preadv2(int fd, const iovec* pieces, int count, off_t offset, int flags) {
    using function = ssize_t (*)(int, const iovec*, int, off_t, int);
    static const auto next = real<function>("preadv2");
    if (reads_wait && (flags & RWF_NOWAIT) != 0) {
        errno = EAGAIN;
        return -1;
    }
    return next(fd, pieces, count, offset, flags);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    using function = ssize_t (*)(int, void*, size_t, off_t);
    static const auto next = real<function>("pread");
    return due(failing_call::read_at) ? -1 : next(fd, buffer, count, offset);
}

extern "C" int lstat(const char* name, struct stat* st) noexcept {
    using function = int (*)(const char*, struct stat*);
    static const auto next = real<function>("lstat");
    const int result = next(name, st);
    if (result == 0 && renumbering && S_ISREG(st->st_mode) && !held_open(*st)) st->st_ino |= renumbered;
    return result;
}
