// Test-only, loaded with LD_PRELOAD into the real program by the suites that
// fail, kill or stop it at its Nth call of a kind: its steady clock stands
// still, so that no batch ever ends for the time it took. On a loaded
// machine a batch of a few photos can take half a second, and a batch ended
// early makes calls of its own (a look at the limit on open files, a
// write-back of the file system) that a run of the same tree at a quieter
// moment does not make; the Nth call would then be another one, or none.
// Every other clock is the real one.
#include <ctime>

#include <dlfcn.h>

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's own names are reserved
extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
    using function = int (*)(clockid_t, timespec*);
    static const auto next = reinterpret_cast<function>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (clock != CLOCK_MONOTONIC) return next(clock, now);
    // The first reading, for ever after: a time the program could really have read.
    static const timespec still = [] {
        timespec first{};
        next(CLOCK_MONOTONIC, &first);
        return first;
    }();
    *now = still;
    return 0;
}
