#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "run.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves declaring it to the program

namespace {

// Where the child's standard output goes: the end it writes and the end we read.
struct output_ends {
    int child_end = -1;
    int our_end = -1;
};

output_ends open_output(output_kind kind, int pipe_capacity) {
    output_ends ends;
    if (kind == output_kind::terminal) {
        const raw_terminal terminal = open_raw_terminal();
        ends.our_end = terminal.ours;
        ends.child_end = terminal.child;
        return ends;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ends.our_end = fds[0];
    ends.child_end = fds[1];
    if (pipe_capacity > 0 && fcntl(fds[0], F_SETPIPE_SZ, pipe_capacity) != pipe_capacity) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("cannot size the pipe");
    }
    if (kind == output_kind::closed_pipe) {
        close(ends.our_end);
        ends.our_end = -1;
    }
    return ends;
}

// The NAME= part of a NAME=VALUE entry.
std::string variable_of(const std::string& entry) {
    return entry.substr(0, entry.find('=') + 1);
}

// This process's environment with `additions` put in, each replacing any
// variable of its name: a program reads the first of two, which would be ours.
std::vector<std::string> environment_with(const std::vector<std::string>& additions) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = variable_of(*entry);
        const bool replaced = std::any_of(additions.begin(), additions.end(),
                                          [&](const std::string& added) { return variable_of(added) == name; });
        if (!replaced) result.emplace_back(*entry);
    }
    result.insert(result.end(), additions.begin(), additions.end());
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> result;
    result.reserve(words.size() + 1);
    for (std::string& word : words) result.push_back(word.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

child_process::child_process(const std::vector<std::string>& command, const spawn_options& options) {
    const output_ends ends = open_output(options.out, options.pipe_capacity);
    if (options.hold_output && (options.out != output_kind::terminal || tcflow(ends.child_end, TCOOFF) != 0)) {
        close(ends.child_end);
        close(ends.our_end);
        throw std::runtime_error("cannot hold the output");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends.child_end, STDOUT_FILENO);
    // The suites that run cases on threads of their own have files of other
    // cases open at any moment: inherited, they would keep those files open
    // in this program, which a file system through FUSE then hides instead of
    // removing or replacing them.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_words = command;
    std::vector<std::string> env_words = environment_with(options.environment);
    std::vector<char*> argv = pointers(argv_words);
    std::vector<char*> envp = pointers(env_words);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this end stays open here, the terminal never reports that its last writer has gone.
    if (options.hold_output) {
        held_terminal_ = ends.child_end;
    } else {
        close(ends.child_end);
    }
    if (error != 0) {
        release_output();
        if (ends.our_end >= 0) close(ends.our_end);
        throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(error));
    }
    pid_ = pid;
    out_fd_ = ends.our_end;
}

child_process::~child_process() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        finish();
    }
    if (out_fd_ >= 0) close(out_fd_);
}

void child_process::release_output() {
    if (held_terminal_ < 0) return;
    tcflow(held_terminal_, TCOON);
    close(held_terminal_);
    held_terminal_ = -1;
}

bool child_process::read_more() {
    if (out_fd_ < 0) return false;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(out_fd_, chunk, sizeof chunk);
        if (got > 0) {
            out_.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        // A pipe ends with 0; a terminal whose last writer has gone, with EIO.
        close(out_fd_);
        out_fd_ = -1;
        return false;
    }
}

// NOLINTNEXTLINE(readability-make-member-function-const): a signal changes the child this object stands for
void child_process::send(int signal_number) {
    if (!ended_) kill(pid_, signal_number);
}

int child_process::finish() {
    release_output();
    while (read_more()) {
    }
    if (!ended_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
    }
    return status_;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}
