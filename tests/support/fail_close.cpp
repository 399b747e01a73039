// Test-only, loaded with LD_PRELOAD into the real program: makes its calls
// that close a file fail as Linux fails them. The tracer's injection skips
// the call it fails, so the descriptor would stay open, which no real close
// does: Linux frees the descriptor whatever close() then reports (a delayed
// write error, say). Here the real call is made first, and only what it
// returns is replaced. close(), fclose() and closedir() each make one close
// call; only those made once main has begun are counted, so that the count
// is the same from run to run.
//
//   KORVEL_FAIL_CLOSE        "N": the Nth counted close fails; "N+": it and
//                            every later one; unset or "0": none, only counted
//   KORVEL_FAIL_CLOSE_ERROR  the error number it fails with (default EIO)
//   KORVEL_FAIL_CLOSE_LOG    a file in which each counted close leaves a
//                            byte, in order: 'o' (let be) or 'I' (failed).
//                            It is mapped before main, so that the log costs
//                            the program no call of its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "from_main.h"

namespace {

long calls = 0;
long fail_from = 0;
bool fail_after = false;
int error_number = EIO;
constexpr long log_size = long{64} * 1024;
char* log = nullptr;

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void read_plan() {
    if (const char* plan = std::getenv("KORVEL_FAIL_CLOSE")) {
        char* rest = nullptr;
        fail_from = std::strtol(plan, &rest, 10);
        fail_after = rest != nullptr && *rest == '+';
    }
    if (const char* error = std::getenv("KORVEL_FAIL_CLOSE_ERROR")) {
        error_number = static_cast<int>(std::strtol(error, nullptr, 10));
    }
    const char* path = std::getenv("KORVEL_FAIL_CLOSE_LOG");
    if (path == nullptr) return;
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (ftruncate(fd, log_size) == 0) {
        void* mapped = mmap(nullptr, log_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) log = static_cast<char*>(mapped);
    }
    real<int (*)(int)>("close")(fd);
}

// Whether the close just made is to be reported as failed; notes it in the log.
bool fails_now() {
    if (!program_in_main()) return false;
    ++calls;
    const bool failed = fail_from > 0 && (calls == fail_from || (fail_after && calls > fail_from));
    if (log != nullptr && calls <= log_size) log[calls - 1] = failed ? 'I' : 'o';
    return failed;
}

}  // namespace

extern "C" int close(int fd) {
    static const auto next = real<int (*)(int)>("close");
    const int result = next(fd);
    if (!fails_now()) return result;
    errno = error_number;
    return -1;
}

extern "C" int fclose(std::FILE* stream) {
    static const auto next = real<int (*)(std::FILE*)>("fclose");
    const int result = next(stream);
    if (!fails_now()) return result;
    errno = error_number;
    return EOF;
}

extern "C" int closedir(DIR* dir) {
    static const auto next = real<int (*)(DIR*)>("closedir");
    const int result = next(dir);
    if (!fails_now()) return result;
    errno = error_number;
    return -1;
}
