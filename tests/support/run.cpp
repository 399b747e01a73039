/*
 * Runs code or a program and returns what it wrote to standard output, by pointing descriptor 1 at
 * a temporary file, a pipe or a raw pseudo-terminal. run_in_child() and run_program() wrap their
 * work in a closure that ends the child itself, and pass it to one of two fork helpers. The pipe
 * helper reads first and then waits for the child; the terminal helper does it the other way
 * round. Stdout is flushed before each fork or redirection, so text already buffered is neither
 * captured nor written twice.
 */
#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// End of file and any error but EINTR end the reading alike, and what had arrived by then is the
// result.
std::string read_all(int fd) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            bytes.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return bytes;
        }
    }
}

// A child that calls _exit(3) gives 3; one killed by a signal gives -1.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks a child whose standard output is a pipe; `child` runs there and must
// not return. The parent collects the output and the exit status.
run_result fork_with_output(const std::function<void()>& child) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[1]);
        child();
        _exit(127);
    }
    // A pipe reports end of file only when every write end is closed, so with this copy open the
    // read below would never end.
    close(pipe_fds[1]);
    // Read before waiting: a child with more output than the pipe holds blocks until it is read,
    // and would never exit. The -1 stands until wait_for() fills in the status.
    run_result result{read_all(pipe_fds[0]), -1};
    close(pipe_fds[0]);
    result.exit_status = wait_for(pid);
    return result;
}

// As fork_with_output(), with a pseudo-terminal for standard output. The
// output is read once the child has ended, so it must fit the terminal's buffer.
run_result fork_with_terminal_output(const std::function<void()>& child) {
    const raw_terminal terminal = open_raw_terminal();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();
        dup2(terminal.child, STDOUT_FILENO);
        child();
        _exit(127);
    }
    close(terminal.child);
    run_result result{"", wait_for(pid)};
    // Without this the read could block if a process started by the child still held the terminal
    // open.
    fcntl(terminal.ours, F_SETFL, fcntl(terminal.ours, F_GETFL) | O_NONBLOCK);
    result.out = read_all(terminal.ours);  // ends with EIO or EAGAIN once drained
    close(terminal.ours);
    return result;
}

}  // namespace

raw_terminal open_raw_terminal() {
    raw_terminal terminal{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), -1};
    if (terminal.ours < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    if (grantpt(terminal.ours) != 0 || unlockpt(terminal.ours) != 0) {
        // close() may change errno, so it is saved for the message.
        const int error = errno;
        close(terminal.ours);
        throw std::runtime_error(std::string("grantpt or unlockpt: ") + std::strerror(error));
    }
    char name[128];
    if (ptsname_r(terminal.ours, name, sizeof name) != 0) {
        close(terminal.ours);
        throw std::runtime_error("ptsname failed");
    }
    terminal.child = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.child < 0) {
        const int error = errno;
        close(terminal.ours);
        throw std::runtime_error(std::string("cannot open ") + name + ": " + std::strerror(error));
    }
    termios mode;
    tcgetattr(terminal.child, &mode);
    // Raw mode also turns off output processing, which could turn "\n" into "\r\n".
    cfmakeraw(&mode);
    tcsetattr(terminal.child, TCSANOW, &mode);
    return terminal;
}

std::string why_no_terminal() {
    try {
        const raw_terminal terminal = open_raw_terminal();
        close(terminal.child);
        close(terminal.ours);
        return "";
    } catch (const std::runtime_error& error) {
        return std::string("no pseudo-terminal can be had here (") + error.what() + ")";
    }
}

std::string capture_stdout(const std::function<void()>& body) {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) throw std::runtime_error("tmpfile failed");
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Descriptor 1 was a duplicate of the sink and shared its file offset, which now stands after
    // the output.
    std::rewind(sink);
    std::string out = read_all(fileno(sink));
    std::fclose(sink);
    return out;
}

run_result run_in_child(const std::function<void()>& body) {
    return fork_with_output([&] {
        body();
        // _exit() leaves stdio buffers unwritten, hence the flush before it; exit() would also run
        // the exit handlers inherited from the test process.
        std::fflush(stdout);
        _exit(0);
    });
}

run_result run_program(const std::vector<std::string>& command, const std::string& dir, const run_options& options) {
    const auto start = [&] {
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) dup2(null_in, STDIN_FILENO);
        // Exit status 126 means the folder could not be entered, 127 below that the program could
        // not be started. A relative program path with a slash in it is resolved from `dir`, as
        // the change comes first.
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (options.before_start) options.before_start();
        // What the test runner left open (ctest's own log, say) would count
        // against a limit on open files that a case sets for the program.
        closefrom(STDERR_FILENO + 1);
        std::vector<char*> argv;
        argv.reserve(command.size() + 1);
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    };
    return options.on_terminal ? fork_with_terminal_output(start) : fork_with_output(start);
}
