// Running code with its standard output captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct run_result {
    std::string out;
    int exit_status;  // -1 when the process did not exit normally
};

// A pseudo-terminal in raw mode, so that bytes pass it unchanged: the end
// that this process reads and the end a child writes, both close-on-exec.
struct raw_terminal {
    int ours;
    int child;
};
raw_terminal open_raw_terminal();

// Why no pseudo-terminal can be had here (a chroot without /dev/pts mounted,
// say), or "" when one can. A test that needs one skips with this reason.
std::string why_no_terminal();

// Runs `body` in this process and returns what it wrote to standard output.
std::string capture_stdout(const std::function<void()>& body);

// Runs `body` in a forked child, so that it may lower the child's own limits;
// returns the child's standard output and exit status.
run_result run_in_child(const std::function<void()>& body);

struct run_options {
    // Standard output is a terminal (a pseudo-terminal in raw mode, so the
    // bytes arrive unchanged) instead of a pipe.
    bool on_terminal = false;
    // Runs in the child just before the program starts: to set its limits.
    std::function<void()> before_start;
};

// Runs `command` (program first) in the folder `dir` with stdin empty.
run_result run_program(const std::vector<std::string>& command, const std::string& dir,
                       const run_options& options = {});
