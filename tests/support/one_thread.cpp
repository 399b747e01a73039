// Test-only, built into every interposer that the suites preload into the
// real program when they fail, kill or stop it at its Nth call of a kind: no
// thread can be started, so the program reads nothing ahead and the walk
// makes every call itself, in the same order in every run. A helper's calls
// would fall among the walk's wherever the scheduler put them, and the Nth
// call would then be another one. And a read that is not to wait for the
// disk (RWF_NOWAIT) reads all the same, so that what the page cache still
// held changes nothing either.
#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/uio.h>

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's own names are reserved
extern "C" int pthread_create(pthread_t* /*thread*/, const pthread_attr_t* /*attributes*/, void* (* /*start*/)(void*),
                              void* /*argument*/) noexcept {
    return EAGAIN;
}

extern "C" ssize_t preadv2(int fd, const iovec* pieces, int count, off_t offset, int flags) {
    using function = ssize_t (*)(int, const iovec*, int, off_t, int);
    static const auto next = reinterpret_cast<function>(dlsym(RTLD_NEXT, "preadv2"));
    return next(fd, pieces, count, offset, flags & ~RWF_NOWAIT);
}
