// Running the real program under the system-call tracer, which can make any
// one of its calls fail or deliver a signal, and reading what the tracer logged.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

// One call the program makes once it has started: the system call's name and
// which call of that name it is, counted from the start of the process.
struct call_point {
    std::string name;
    int occurrence;
};

struct traced_run {
    std::string out;  // the program's standard output
    int status;       // the wait status, the tracer passing on the program's own
    std::string log;  // the tracer's log, one call a line
};

// Whether this test, and so the program, was built with AddressSanitizer.
constexpr bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// The environment that preloads `library` into a program: the loader takes
// LD_PRELOAD apart at spaces, so the library goes by its bare name, found
// through LD_LIBRARY_PATH, which a folder's spaces do not break.
std::vector<std::string> preloading(const std::string& library);

// The tracer's options that preload `library` into the traced program, as preloading() does.
std::vector<std::string> tracer_preloading(const std::string& library);

// The tracer's path, or "" where it is missing or not allowed to trace.
const std::string& tracer();

// Runs `program` in `dir` under the tracer with the extra tracer `options`,
// logging to `log_path`.
traced_run run_traced(const std::string& program, const std::string& dir, const std::vector<std::string>& options,
                      const std::string& log_path);

// Every call in `log` from the program's own start on, in order: the calls
// that loading the program makes before it are not its own.
std::vector<call_point> calls_after_start(const std::string& log);

// The names in `trace` that an open call was given, whatever its result.
std::set<std::string> names_opened(const std::string& trace);

// Whether `log` shows a call named `name` failed by injection.
bool injected(const std::string& log, const std::string& name);

// Runs `work(i)` for every i below `count`, on as many threads as there are
// processors.
void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work);

// A fresh empty folder of its own below scratch_root(), on the file system
// under test, and its removal.
std::string make_temporary_folder();
void remove_folder(const std::string& path);
