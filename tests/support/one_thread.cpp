// Test-only, built into every interposer that the suites preload into the
// real program when they fail, kill or stop it at its Nth call of a kind: no
// thread can be started, so the program reads nothing ahead and the walk
// makes every call itself, in the same order in every run. A helper's calls
// would fall among the walk's wherever the scheduler put them, and the Nth
// call would then be another one.
#include <cerrno>

#include <pthread.h>

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's own names are reserved
extern "C" int pthread_create(pthread_t* /*thread*/, const pthread_attr_t* /*attributes*/, void* (* /*start*/)(void*),
                              void* /*argument*/) noexcept {
    return EAGAIN;
}
