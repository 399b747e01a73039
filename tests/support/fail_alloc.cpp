// Test-only, loaded with LD_PRELOAD into the real program: makes its heap
// requests fail. Only requests made once main has begun are counted, so that
// the count is the same from run to run.
//
//   KORVEL_FAIL_ALLOC        "N": the Nth counted request fails; "N+": it and
//                            every later one; unset or "0": none, only counted
//   KORVEL_FAIL_ALLOC_SCOPE  "program" (the default): only the requests that the
//                            program's own code makes, those for file data;
//                            "all": those of the C and C++ libraries as well
//   KORVEL_FAIL_ALLOC_LOG    a file to which each counted request adds a line:
//                            its size, then "ok" or "INJECTED"
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include "from_main.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's own allocator
extern "C" void* __libc_malloc(std::size_t size);

namespace {

struct range {
    std::uintptr_t start;
    std::uintptr_t end;
};

range program_code[8];
int program_ranges = 0;
bool ready = false;
bool every_request = false;
long calls = 0;
long fail_from = 0;
bool fail_after = false;
int log_fd = -1;

int note_program(dl_phdr_info* info, std::size_t /*size*/, void* /*data*/) {
    // The first object listed is the program itself.
    for (int i = 0; i < info->dlpi_phnum && program_ranges < 8; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        program_code[program_ranges++] = {start, start + segment.p_memsz};
    }
    return 1;
}

__attribute__((constructor)) void start_counting() {
    dl_iterate_phdr(note_program, nullptr);
    if (const char* plan = std::getenv("KORVEL_FAIL_ALLOC")) {
        char* rest = nullptr;
        fail_from = std::strtol(plan, &rest, 10);
        fail_after = rest != nullptr && *rest == '+';
    }
    if (const char* scope = std::getenv("KORVEL_FAIL_ALLOC_SCOPE")) every_request = std::strcmp(scope, "all") == 0;
    if (const char* path = std::getenv("KORVEL_FAIL_ALLOC_LOG")) {
        log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ready = true;
}

bool from_program(const void* caller) {
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    for (int i = 0; i < program_ranges; ++i) {
        if (at >= program_code[i].start && at < program_code[i].end) return true;
    }
    return false;
}

void note(std::size_t size, bool failed) {
    if (log_fd < 0) return;
    char line[48];
    char digits[24];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size > 0);
    int at = 0;
    while (length > 0) line[at++] = digits[--length];
    const char* outcome = failed ? " INJECTED\n" : " ok\n";
    const std::size_t outcome_length = std::strlen(outcome);
    std::memcpy(line + at, outcome, outcome_length);
    if (write(log_fd, line, static_cast<std::size_t>(at) + outcome_length) < 0) return;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    const bool counted = ready && program_in_main() && (every_request || from_program(__builtin_return_address(0)));
    if (!counted) return __libc_malloc(size);
    ++calls;
    const bool failed = fail_from > 0 && (calls == fail_from || (fail_after && calls > fail_from));
    note(size, failed);
    if (!failed) return __libc_malloc(size);
    errno = ENOMEM;
    return nullptr;
}
