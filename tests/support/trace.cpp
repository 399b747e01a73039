#include "trace.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "child_process.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

// A mount point as the mount table writes it, with its escapes (\040 for a
// space, \011, \012, \134) undone.
std::string unescaped(const std::string& written) {
    std::string path;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\\' && i + 3 < written.size()) {
            path += static_cast<char>(std::stoi(written.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            path += written[i];
        }
    }
    return path;
}

// Whether the mount at `at` is `path`'s or one of its folders'.
bool on_the_way_to(const std::string& at, const std::string& path) {
    return at == "/" || path == at || path.rfind(at + "/", 0) == 0;
}

// The trees whose mounts no test run or program makes or removes.
bool system_tree(const std::string& at) {
    const std::vector<std::string> trees = {"/proc", "/dev", "/sys"};
    return std::any_of(trees.begin(), trees.end(),
                       [&](const std::string& tree) { return at == tree || at.rfind(tree + "/", 0) == 0; });
}

// On a file system with ext's mark the program reads the mount table as far
// as its file system's line, so mounts that went away ahead of that line
// changed the calls of one traced run against the next, and a fault aimed at
// a counted call missed. A copy of the table is not enough: a mount point
// removed elsewhere takes its mounts away in every table that has them, and
// that is not only other test runs' (a container's file system, a user's
// session, ...). So the suites that count calls keep a table of their own,
// made at their start (before any thread, as it must be), with only the
// mounts that hold what the suite uses: its scratch folder, its own build
// tree (the program and the interposers), its working folder, the system's
// programs and libraries, and /proc, /dev and /sys. No other program removes
// those while the suite runs. Where the table cannot be made (not root, no
// /proc, say), the shared one stays.
struct mount_table_of_our_own {
    mount_table_of_our_own() {
        try {
            keep_only_needed_mounts();
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the shared table stays, as said
        }
    }

    static void keep_only_needed_mounts() {
        std::error_code unknown;
        std::vector<std::string> needed = {"/usr/bin", "/usr/lib", "/bin", "/lib", "/etc"};
        for (const fs::path& path :
             {scratch_root(), fs::read_symlink("/proc/self/exe").parent_path(), fs::current_path()}) {
            needed.push_back(fs::weakly_canonical(path, unknown).string());
            if (unknown) return;
        }
        std::ifstream in("/proc/self/mountinfo");
        if (!in || unshare(CLONE_NEWNS) != 0) return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        in.close();
        std::vector<std::string> foreign;
        std::istringstream table(read_file("/proc/self/mountinfo"));
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string skipped;
            std::string at;
            // ID, parent, device and root, then the mount point.
            fields >> skipped >> skipped >> skipped >> skipped >> at;
            at = unescaped(at);
            const bool holds_needed = std::any_of(needed.begin(), needed.end(),
                                                  [&](const std::string& path) { return on_the_way_to(at, path); });
            if (!holds_needed && !system_tree(at)) foreign.push_back(at);
        }
        // The deepest first, so that each is still reachable by its path.
        std::sort(foreign.begin(), foreign.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const std::string& at : foreign) umount2(at.c_str(), MNT_DETACH);
    }
};
const mount_table_of_our_own own_mount_table;

// The program's first call of its own: main starts by choosing to ignore SIGPIPE.
constexpr char program_start[] = "rt_sigaction(SIGPIPE, {sa_handler=SIG_IGN";

// "openat(AT_FDCWD, ..." gives "openat". Lines about signals or the exit give "", and so would a
// line that starts with a process number.
std::string call_name(const std::string& line) {
    std::size_t end = 0;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) != 0 || line[end] == '_')) ++end;
    return end > 0 && end < line.size() && line[end] == '(' ? line.substr(0, end) : "";
}

std::string find_tracer() {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        if (!fs::exists(candidate)) continue;
        // Tracing may be forbidden (a container without ptrace): try it once.
        child_process probe({candidate, "-qq", "-o", "/dev/null", "true"}, spawn_options{});
        const int status = probe.finish();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return candidate;
    }
    return "";
}

// `log` with each call that another thread's interrupted (written as
// "PID name(args <unfinished ...>" and later "PID <... name resumed>rest")
// made whole again, on one line where it ended: so every call is one line.
std::string with_calls_whole(const std::string& log) {
    const std::string unfinished = " <unfinished ...>";
    const std::string resumed = " resumed>";
    std::map<std::string, std::string> begun;  // by process id
    std::string whole;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        if (line.size() >= unfinished.size() && std::equal(unfinished.rbegin(), unfinished.rend(), line.rbegin())) {
            begun[pid] = line.substr(0, line.size() - unfinished.size());
            continue;
        }
        const std::size_t rest = line.find(resumed);
        const std::size_t after_pid = line.find_first_not_of(' ', pid.size());
        const auto start = begun.find(pid);
        if (after_pid != std::string::npos && line.compare(after_pid, 5, "<... ") == 0 && rest != std::string::npos &&
            start != begun.end()) {
            line = start->second + line.substr(rest + resumed.size());
            begun.erase(start);
        }
        whole += line + "\n";
    }
    return whole;
}

}  // namespace

std::vector<std::string> preloading(const std::string& library) {
    // "/my build/libx.so" gives LD_PRELOAD=libx.so and LD_LIBRARY_PATH=/my build.
    const fs::path path(library);
    return {"LD_PRELOAD=" + path.filename().string(), "LD_LIBRARY_PATH=" + path.parent_path().string()};
}

std::vector<std::string> tracer_preloading(const std::string& library) {
    std::vector<std::string> options;
    for (const std::string& setting : preloading(library)) {
        // With -E the setting goes to the traced program, and strace itself runs without the
        // library.
        options.emplace_back("-E");
        options.push_back(setting);
    }
    return options;
}

const std::string& tracer() {
    // A static local is initialised once even when several threads arrive together, so the probe
    // is not repeated.
    static const std::string path = find_tracer();
    return path;
}

traced_run run_traced(const std::string& program, const std::string& dir, const std::vector<std::string>& options,
                      const std::string& log_path) {
    std::vector<std::string> command = {tracer(), "-qq", "-o", log_path};
    command.insert(command.end(), options.begin(), options.end());
    command.emplace_back("--");
    command.push_back(program);
    spawn_options spawn;
    spawn.dir = dir;
    // The leak checker stops the program's threads with ptrace, which the
    // tracer already holds; leaks are looked for in the untraced runs. A
    // clock interposer preloaded ahead of the sanitizer's runtime (which
    // asks to come first only so that it sees every allocation) does none.
    spawn.environment = {"ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
    child_process run(command, spawn);
    const int status = run.finish();
    std::string log;
    if (fs::exists(log_path)) log = with_calls_whole(read_file(log_path));
    return {run.output(), status, log};
}

std::vector<call_point> calls_after_start(const std::string& log) {
    std::vector<call_point> points;
    std::map<std::string, int> seen;
    bool started = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = call_name(line);
        if (name.empty()) continue;
        // Counting begins before the program's start: after five openat calls by the loader, the
        // program's first is number 6.
        const int occurrence = ++seen[name];
        // The flag is set before it is tested, so the starting call itself is in the result. If no
        // line matches, the result is empty.
        if (!started && line.rfind(program_start, 0) == 0) started = true;
        if (started && name != "exit_group") points.push_back({name, occurrence});
    }
    return points;
}

std::set<std::string> names_opened(const std::string& trace) {
    std::set<std::string> names;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t call = line.find("open");
        const std::size_t start = line.find('"');
        const std::size_t end = line.find('"', start + 1);
        if (call == std::string::npos || start == std::string::npos || end == std::string::npos || call > start) {
            continue;
        }
        names.insert(line.substr(start + 1, end - start - 1));
    }
    return names;
}

bool injected(const std::string& log, const std::string& name) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (call_name(line) == name && line.find("(INJECTED)") != std::string::npos) return true;
    }
    return false;
}

void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    // hardware_concurrency() may return 0 when the number is unknown.
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // The atomic counter hands each index to one thread, and a thread that finishes early
            // takes the next. `work` must bear being called from several threads at once and must
            // not throw, as that would end the process.
            for (std::size_t i = next++; i < count; i = next++) work(i);
        });
    }
    for (std::thread& thread : pool) thread.join();
}

// Unlike scratch_dir this leaves the current directory alone, and the caller has to remove the
// folder.
std::string make_temporary_folder() {
    std::string pattern = (scratch_root() / "korvel-fault-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void remove_folder(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}
