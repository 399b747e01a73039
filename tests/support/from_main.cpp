#include "from_main.h"

#include <dlfcn.h>

namespace {

bool in_main = false;

using main_function = int (*)(int, char**, char**);
main_function program_main = nullptr;

int counting_main(int argc, char** argv, char** envp) {
    in_main = true;
    return program_main(argc, argv, envp);
}

}  // namespace

bool program_in_main() {
    return in_main;
}

// The C library's start calls this with the program's main; we hand it ours,
// which marks the start of counting and then runs the program's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the C library's start
extern "C" int __libc_start_main(main_function main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtld_fini)(), void* stack_end) {
    using start_function = int (*)(main_function, int, char**, void (*)(), void (*)(), void (*)(), void*);
    const auto next = reinterpret_cast<start_function>(dlsym(RTLD_NEXT, "__libc_start_main"));
    program_main = main;
    return next(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}
