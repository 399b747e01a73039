// A program started as a process of its own and watched while it runs: its
// standard output read as it arrives, signals sent at chosen moments, and the
// way it ended. Safe to use from several threads at once.
#pragma once

#include <string>
#include <vector>

enum class output_kind {
    pipe,         // a pipe that this process reads
    terminal,     // a pseudo-terminal in raw mode, so the bytes arrive unchanged
    closed_pipe,  // a pipe whose reading end is already closed
};

struct spawn_options {
    std::string dir;                       // the folder it runs in
    std::vector<std::string> environment;  // NAME=VALUE, added to this process's own
    output_kind out = output_kind::pipe;
    // For a pipe: how many bytes it holds unread before a write to it waits;
    // 0 leaves the system's own size.
    int pipe_capacity = 0;
    // For a terminal: its output is stopped (tcflow TCOOFF) before the
    // program starts, so that a write to it waits, until release_output().
    bool hold_output = false;
};

class child_process {
  public:
    // Starts `command` (program first, looked up in PATH) with standard input
    // empty and every signal at its default action and unblocked.
    child_process(const std::vector<std::string>& command, const spawn_options& options);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Waits for more output; false once no more can come.
    bool read_more();
    [[nodiscard]] const std::string& output() const { return out_; }
    [[nodiscard]] int pid() const { return pid_; }
    void send(int signal_number);
    // Lets a terminal held by `hold_output` take the output again.
    void release_output();
    // Releases a held output, reads the rest of it, waits for the end and returns the wait status.
    int finish();

  private:
    int pid_ = -1;
    int out_fd_ = -1;
    int held_terminal_ = -1;  // the program's end of a held terminal, kept to release it
    bool ended_ = false;
    int status_ = 0;
    std::string out_;
};

// "exit 0", "killed by signal 2" and the like, for messages.
std::string describe_status(int status);
