// The real program with its calls failing: every system call it makes, and
// every heap request of its own, is made to fail in turn, once and from then
// on, and after each run nothing may be lost. Then the same with the program
// killed at every call, and run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include "child_process.h"
#include "outcome.h"
#include "scratch.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> errors = {"EIO", "ENOSPC", "EACCES"};

// Without hard links the backup is made by renaming, as on a FAT file system.
const std::vector<std::string> no_hard_links = {"-e", "inject=link:error=EPERM"};

// Nor a rename that refuses to replace, as on exFAT through FUSE: each move is
// made onto an empty placeholder.
const std::vector<std::string> only_plain_renames = {"-e", "inject=renameat2:error=EINVAL", "-e",
                                                     "inject=link:error=EPERM"};

// The calls whose refusal makes the file system what the options say it is.
bool refused_by(const std::vector<std::string>& options, const std::string& call) {
    return std::any_of(options.begin(), options.end(),
                       [&](const std::string& option) { return option.rfind("inject=" + call + ":", 0) == 0; });
}

bool cannot_trace() {
    return tracer().empty();
}

// Where the file system itself has neither hard links nor a rename that
// refuses to replace, a case that takes them away makes the very calls of
// the case without, which also fails the refused calls themselves.
constexpr char lacks_them_already[] =
    "the file system has neither hard links nor a rename that refuses to replace: the case as it is covers this one";

using run_folder = scenario_folder;

constexpr bool interposer_loads = !built_with_address_sanitizer();
constexpr char interposer_skip[] =
    "AddressSanitizer must be the first library loaded, so the interposer cannot be preloaded";

// The tracer's injection skips the call it fails, and a skipped close leaves
// its descriptor open, which no failed close does on Linux (ntfs-3g, say,
// then keeps a removed file that is still open as .fuse_hidden...). So a
// close is failed by an interposer of ours, after the real call, where one
// can be preloaded: the tracer's options that have it count the closes, and
// fail the `nth` (from then on, if `persistent`) with `error`; 0 fails none.
std::vector<std::string> closes_failing(long nth, bool persistent, int error, const std::string& log) {
    std::vector<std::string> options = tracer_preloading(FAIL_CLOSE_LIBRARY);
    options.insert(options.end(),
                   {"-E", "KORVEL_FAIL_CLOSE=" + std::to_string(nth) + (persistent ? "+" : ""), "-E",
                    "KORVEL_FAIL_CLOSE_ERROR=" + std::to_string(error), "-E", "KORVEL_FAIL_CLOSE_LOG=" + log});
    return options;
}

// What every traced run preloads, so that each makes the baseline's calls:
// the close interposer, which also holds the program's steady clock still,
// where it can be loaded; elsewhere the still clock alone.
std::vector<std::string> preloaded(long nth_close, bool persistent, int error, const std::string& log) {
    if (interposer_loads) return closes_failing(nth_close, persistent, error, log);
    return tracer_preloading(STILL_CLOCK_LIBRARY);
}

int error_number(const std::string& name) {
    return name == "ENOSPC" ? ENOSPC : name == "EACCES" ? EACCES : EIO;
}

std::string close_log(const run_folder& run) {
    return run.folder + "/closes";
}

// The interposer's log: a letter for each close, 'o' let be, 'I' failed.
std::string closes_seen(const run_folder& run) {
    if (!fs::exists(close_log(run))) return "";
    const std::string log = read_file(close_log(run));
    return log.substr(0, log.find('\0'));
}

// Whether the interposer's log shows close `nth` as the first to fail and,
// when `persistent`, every later one failing too, or else none.
bool closes_failed_as_planned(const std::string& seen, long nth, bool persistent) {
    for (long number = 1; number <= static_cast<long>(seen.size()); ++number) {
        const bool failed = seen[static_cast<std::size_t>(number - 1)] == 'I';
        if (failed != (number == nth || (persistent && number > nth))) return false;
    }
    return static_cast<long>(seen.size()) >= nth;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

// What one run without injected faults does with the scenario.
struct baseline {
    tree before;
    std::vector<std::string> repaired;
    std::vector<call_point> points;
    std::vector<std::string> opened;  // the files that the walk opens, in the listing's order
    int closes_before_start = 0;      // the closes of the loader, which the interposer does not see
};

baseline count_calls(const std::vector<std::string>& options) {
    run_folder run;
    baseline result;
    result.before = settled_snapshot(run.root);
    const std::vector<std::string> order = walk_order(run.root);
    std::vector<std::string> counted = options;
    const std::vector<std::string> counting = preloaded(0, false, EIO, close_log(run));
    counted.insert(counted.end(), counting.begin(), counting.end());
    const traced_run traced = run_traced(FIXER_PROGRAM, run.root, counted, run.log());
    const tree after = settled_snapshot(run.root);
    EXPECT_EQ(describe_status(traced.status), "exit 0");
    EXPECT_EQ(problems_after_run(result.before, after, traced.out, judgement{}), std::vector<std::string>{});
    result.repaired = repaired_files(result.before, after);
    result.points = calls_after_start(traced.log);
    int closes = 0;
    for (const call_point& point : result.points) {
        if (point.name != "close") continue;
        if (closes++ == 0) result.closes_before_start = point.occurrence - 1;
    }
    // Counted apart, the interposer's closes must be the tracer's, one for one.
    if (interposer_loads) {
        EXPECT_EQ(closes_seen(run), std::string(static_cast<std::size_t>(closes), 'o'))
            << "the interposer saw other closes than the tracer";
    }
    for (const std::string& path : order) {
        const std::string name = fs::path(path).filename().string();
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only a name with an exact ".jpg" gets as far as being opened.
        if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".jpg") == 0 && path[0] != '.' &&
            name.find(".jpg") != std::string::npos) {
            result.opened.push_back(path);
        }
    }
    return result;
}

// The folders that `out` says were passed over.
std::set<std::string> folders_passed_over(const std::string& out) {
    const std::string skipping = "Unable to enter directory, skipping ";
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of('.'));
        if (line.rfind(skipping, 0) == 0) names.insert(line.substr(skipping.size()));
    }
    return names;
}

// The bare name of the last file of `opened` that lies in none of the folders
// named in `passed_over`, or "" if there is none: where the walk must get to
// whatever the fault, since a folder passed over costs only what it holds.
std::string last_reachable(const std::vector<std::string>& opened, const std::set<std::string>& passed_over) {
    for (auto path = opened.rbegin(); path != opened.rend(); ++path) {
        const fs::path folder = fs::path(*path).parent_path();
        if (std::none_of(folder.begin(), folder.end(),
                         [&](const fs::path& part) { return passed_over.count(part.string()) != 0; })) {
            return fs::path(*path).filename().string();
        }
    }
    return "";
}

// Each injected call's line in the log, after the line of the call before it.
std::vector<std::string> injected_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line) {
        if (line.find("(INJECTED)") != std::string::npos) lines.push_back(previous + "\n" + line);
    }
    return lines;
}

// A failure of a call that serves a whole folder (listing it, entering or
// leaving it) may cost everything in that folder. `lines` is the injected
// call's line after the one before it: a folder is opened for listing and
// then looked at through its descriptor.
bool serves_a_folder(const std::string& lines) {
    const std::string before = lines.substr(0, lines.find('\n'));
    const std::string line = lines.substr(lines.find('\n') + 1);
    const bool folder_just_opened = before.rfind("openat(", 0) == 0 && before.find("O_DIRECTORY") != std::string::npos;
    return line.rfind("getdents64(", 0) == 0 || line.rfind("fchdir(", 0) == 0 ||
           line.find("O_DIRECTORY") != std::string::npos || (folder_just_opened && line.rfind("newfstatat(", 0) == 0);
}

bool stopped(const std::string& out) {
    return out.find(", stopping\n") != std::string::npos;
}

// The damaged files that were repaired without the fault but not with it
// must be no more than the one file the fault struck, or everything below
// the one folder whose listing or entering it struck.
std::string unrepaired_beyond_one_place(const baseline& base, const std::vector<std::string>& repaired) {
    std::vector<std::string> missed;
    for (const std::string& path : base.repaired) {
        if (std::find(repaired.begin(), repaired.end(), path) == repaired.end()) missed.push_back(path);
    }
    if (missed.size() <= 1) return "";
    std::set<std::string> folders = {""};
    for (const std::string& path : base.repaired) {
        for (fs::path up = fs::path(path).parent_path(); !up.empty(); up = up.parent_path()) {
            folders.insert(up.string() + "/");
        }
    }
    for (const std::string& folder : folders) {
        std::vector<std::string> below;
        for (const std::string& path : base.repaired) {
            if (path.compare(0, folder.size(), folder) == 0) below.push_back(path);
        }
        if (below == missed) return "";
    }
    std::string list;
    for (const std::string& path : missed) list += " " + path;
    return "left unrepaired in more than one place:" + list;
}

// The kind of each message line in `out`, so that a whole set of runs can
// show that it produced every documented outcome at least once.
std::set<std::string> message_kinds(const std::string& out) {
    std::set<std::string> kinds;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of('.'));
        const std::size_t arrow = line.find(" => ");
        if (arrow != std::string::npos) {
            const std::string from = line.substr(0, arrow);
            const std::string to = line.substr(arrow + 4);
            kinds.insert(from.find("_fixed") != std::string::npos           ? "COPY => NAME failed."
                         : to.find("_old.jpg failed.") != std::string::npos ? "NAME => BACKUP failed."
                                                                            : "BACKUP => NAME failed.");
        } else if (line.rfind("Unable to ", 0) == 0) {
            kinds.insert(line.substr(0, line.find(' ', 10)));
        }
    }
    return kinds;
}

struct fault {
    call_point point;
    std::string error;
    bool persistent;
};

std::string describe(const fault& f) {
    return f.point.name + " #" + std::to_string(f.point.occurrence) + (f.persistent ? " on" : "") + " " + f.error;
}

struct tally {
    std::mutex lock;
    std::map<std::string, std::pair<int, int>> by_call;  // name: tried, held
    std::vector<std::string> failures;
    std::set<std::string> kinds_seen;

    void saw(const std::string& out) {
        const std::set<std::string> kinds = message_kinds(out);
        std::lock_guard<std::mutex> hold(lock);
        kinds_seen.insert(kinds.begin(), kinds.end());
    }

    void add(const std::string& call, const std::string& what, const std::vector<std::string>& problems) {
        std::lock_guard<std::mutex> hold(lock);
        auto& [tried, held] = by_call[call];
        ++tried;
        if (problems.empty()) {
            ++held;
            return;
        }
        std::string text = what + ":";
        for (const std::string& problem : problems) text += "\n    " + problem;
        failures.push_back(text);
    }

    // Prints the counts and fails the test for each point that did not hold.
    void report(const std::string& title) {
        int tried = 0;
        int held = 0;
        std::ostringstream text;
        for (const auto& [call, counts] : by_call) {
            text << "  " << call << ": " << counts.first << " tried, " << counts.second << " held\n";
            tried += counts.first;
            held += counts.second;
        }
        std::cout << title << ": " << tried << " failure points tried, " << held << " held\n" << text.str();
        std::sort(failures.begin(), failures.end());
        for (const std::string& failure : failures) ADD_FAILURE() << failure;
        EXPECT_GT(tried, 0);
    }
};

// The faults to try on the calls of `base`: each call failing once, and from
// then on. The program tells none of these errors from another: it singles
// out only those that say a call is not offered here, a missing attribute
// and an interrupted call. So each call takes its errors in turn along its
// occurrences, one once and the next from then on: every error still strikes
// every call that is made three times or more, in both ways, for a third of
// the runs that trying each error at each call would take.
std::vector<fault> faults_to_try(const baseline& base, const std::vector<std::string>& base_options) {
    std::vector<fault> faults;
    for (const call_point& point : base.points) {
        // The kernel's brk never fails with an error: it returns the old
        // break, which is how the C library sees failure. An injected error
        // is taken as success, a failure no real system can produce.
        if (point.name == "brk") continue;
        // AddressSanitizer maps the memory it hands out itself, and by its
        // design ends the program when a map fails.
        if (built_with_address_sanitizer() && (point.name == "mmap" || point.name == "munmap")) continue;
        // A call that the file system already refuses: the refusal itself is the fault there.
        if (refused_by(base_options, point.name)) continue;
        const auto turn = static_cast<std::size_t>(point.occurrence) % errors.size();
        faults.push_back({point, errors[turn], false});
        faults.push_back({point, errors[(turn + 1) % errors.size()], true});
    }
    return faults;
}

// Whether `f` is a close that the interposer fails, after the real call.
bool fails_real_close(const fault& f) {
    return interposer_loads && f.point.name == "close";
}

// The tracer's options that make `f` happen in `run`.
std::vector<std::string> options_for(const fault& f, const baseline& base, const std::vector<std::string>& base_options,
                                     const run_folder& run) {
    std::vector<std::string> options = base_options;
    const long nth_close = fails_real_close(f) ? f.point.occurrence - base.closes_before_start : 0;
    const std::vector<std::string> failing = preloaded(nth_close, f.persistent, error_number(f.error), close_log(run));
    options.insert(options.end(), failing.begin(), failing.end());
    if (!fails_real_close(f)) {
        options.emplace_back("-e");
        options.push_back("inject=" + f.point.name + ":error=" + f.error +
                          ":when=" + std::to_string(f.point.occurrence) + (f.persistent ? "+" : ""));
    }
    return options;
}

// Whether `f` happened in `run`, whose tracer's log is `log`.
bool fired(const fault& f, const baseline& base, const run_folder& run, const std::string& log) {
    if (!fails_real_close(f)) return injected(log, f.point.name);
    return closes_failed_as_planned(closes_seen(run), f.point.occurrence - base.closes_before_start, f.persistent);
}

// Fails each call of the baseline in turn, with each error, once and from then on.
void fail_every_call(const std::vector<std::string>& base_options, const std::string& title) {
    const baseline base = count_calls(base_options);
    ASSERT_FALSE(base.points.empty()) << "the program's start was not found in the tracer's log";
    const std::vector<fault> faults = faults_to_try(base, base_options);
    tally counts;
    run_in_parallel(faults.size(), [&](std::size_t i) {
        const fault& f = faults[i];
        std::vector<std::string> problems;
        try {
            run_folder run;
            const traced_run traced = run_traced(FIXER_PROGRAM, run.root, options_for(f, base, base_options, run),
                                                 run.log());
            counts.saw(traced.out);
            const tree after = settled_snapshot(run.root);
            if (!fired(f, base, run, traced.log)) problems.emplace_back("the fault never fired");
            if (describe_status(traced.status) != "exit 0") problems.push_back(describe_status(traced.status));
            const std::vector<std::string> lines = injected_lines(traced.log);
            // A failed write of the output itself loses output, and only that.
            const bool output_struck = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("\nwrite(1,") != std::string::npos;
            });
            judgement how;
            how.judge_output = !output_struck;
            how.deletions_may_fail = f.point.name == "unlink";
            const std::vector<std::string> found = problems_after_run(base.before, after, traced.out, how);
            problems.insert(problems.end(), found.begin(), found.end());
            const bool whole_folder = stopped(traced.out) || std::any_of(lines.begin(), lines.end(), serves_a_folder);
            const std::string last = last_reachable(base.opened, folders_passed_over(traced.out));
            if (!whole_folder && !last.empty() && traced.log.find("(AT_FDCWD, \"" + last + "\"") == std::string::npos) {
                problems.push_back("the walk did not go on to " + last);
            }
            if (!f.persistent && !stopped(traced.out)) {
                const std::string spread = unrepaired_beyond_one_place(base, repaired_files(base.before, after));
                if (!spread.empty()) problems.push_back(spread);
            }
        } catch (const std::exception& e) {
            problems.push_back(std::string("harness: ") + e.what());
        }
        counts.add(f.point.name, describe(f), problems);
    });
    counts.report(title);
    // Every outcome that a failed call can have must have come up. A failed
    // map of memory does not make a heap request fail (the C library grows its
    // heap instead), so that one is left to the heap test below.
    std::set<std::string> expected = {"Unable to open",      "Unable to create", "Unable to write",
                                      "Unable to enter",     "Unable to leave",  "NAME => BACKUP failed.",
                                      "COPY => NAME failed."};
    if (!base_options.empty() || scratch_has_only_plain_renames()) expected.insert("BACKUP => NAME failed.");
    for (const std::string& kind : expected) {
        EXPECT_EQ(counts.kinds_seen.count(kind), 1U) << "no run gave \"" << kind << "\"";
    }
}

TEST(FaultInjection, EveryCallFailingOnceOrFromThenOnLosesNothing) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    fail_every_call({}, "with hard links");
}

TEST(FaultInjection, WithoutHardLinksEveryCallFailingLosesNothing) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (scratch_has_only_plain_renames()) GTEST_SKIP() << lacks_them_already;
    fail_every_call(no_hard_links, "without hard links");
}

TEST(FaultInjection, WithOnlyPlainRenamesEveryCallFailingLosesNothing) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (scratch_has_only_plain_renames()) GTEST_SKIP() << lacks_them_already;
    fail_every_call(only_plain_renames, "with only plain renames");
}

// Heap requests failing, through an interposer of our own preloaded into the
// program: those of its own code (for file data), or every one from main on.
struct allocation_run {
    std::string out;
    int status;
    std::string log;
};

allocation_run run_with_failing_allocation(const run_folder& run, const std::string& scope, const std::string& plan) {
    spawn_options options;
    options.dir = run.root;
    options.environment = preloading(FAIL_ALLOC_LIBRARY);
    options.environment.insert(
        options.environment.end(),
        {"KORVEL_FAIL_ALLOC=" + plan, "KORVEL_FAIL_ALLOC_SCOPE=" + scope, "KORVEL_FAIL_ALLOC_LOG=" + run.log()});
    child_process program({FIXER_PROGRAM}, options);
    const int status = program.finish();
    return {program.output(), status, fs::exists(run.log()) ? read_file(run.log()) : ""};
}

// Whether request `n` was the first to fail and, when `persistent`, every
// later one failed too, or else none. Once one fails, the program may make
// fewer requests than before.
bool fired_as_planned(const std::string& log, std::size_t n, bool persistent) {
    std::istringstream lines(log);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const bool failed = line.size() > 9 && line.compare(line.size() - 9, 9, " INJECTED") == 0;
        if (failed != (number == n || (persistent && number > n))) return false;
    }
    return number >= n;
}

void fail_every_heap_request(const std::string& scope) {
    tree before;
    std::size_t requests = 0;
    {
        run_folder run;
        before = settled_snapshot(run.root);
        const allocation_run counted = run_with_failing_allocation(run, scope, "0");
        ASSERT_EQ(describe_status(counted.status), "exit 0");
        requests = count_of(counted.log, " ok\n");
        ASSERT_GT(requests, 0U) << "no heap request was seen";
    }
    tally counts;
    run_in_parallel(2 * requests, [&](std::size_t i) {
        const std::size_t n = i / 2 + 1;
        const bool persistent = i % 2 == 1;
        std::vector<std::string> problems;
        try {
            run_folder run;
            const allocation_run failed = run_with_failing_allocation(run, scope,
                                                                      std::to_string(n) + (persistent ? "+" : ""));
            counts.saw(failed.out);
            if (!fired_as_planned(failed.log, n, persistent))
                problems.emplace_back("the failures did not fire as planned");
            if (describe_status(failed.status) != "exit 0") problems.push_back(describe_status(failed.status));
            const std::vector<std::string> found = problems_after_run(before, settled_snapshot(run.root), failed.out,
                                                                      {});
            problems.insert(problems.end(), found.begin(), found.end());
        } catch (const std::exception& e) {
            problems.push_back(std::string("harness: ") + e.what());
        }
        counts.add("heap request", "heap request #" + std::to_string(n) + (persistent ? " on" : ""), problems);
    });
    counts.report("heap requests (" + scope + ")");
    EXPECT_EQ(counts.kinds_seen.count("Unable to allocate"), 1U) << "no failed request was reported";
}

// Each is for file data, so each failure must be reported as such.
TEST(FaultInjection, EveryHeapRequestOfTheProgramsOwnCodeFailingIsReported) {
    if (!interposer_loads) GTEST_SKIP() << interposer_skip;
    fail_every_heap_request("program");
}

// Those of the libraries too: listing a folder, opening a file, buffering the
// output. The repair reports what it cannot do, a listing that cannot be held
// ends as if it had been read, and the walk goes on.
TEST(FaultInjection, EveryHeapRequestFromMainOnFailingLosesNothing) {
    if (!interposer_loads) GTEST_SKIP() << interposer_skip;
    fail_every_heap_request("all");
}

// The first name in quotes on a traced call's line.
std::string first_quoted(const std::string& line) {
    const std::size_t start = line.find('"');
    if (start == std::string::npos) return "";
    return line.substr(start + 1, line.find('"', start + 1) - start - 1);
}

// What a traced run did with its repaired copies, followed call by call.
struct copies_followed {
    // Each copy being written or waiting for its rename, by descriptor:
    // whether it is on the disk after its last write, and whether the whole
    // file system was written back since then.
    struct open_copy {
        std::string name;
        bool flushed = false;
        bool written_back = false;
    };
    std::map<std::string, open_copy> open;
    std::map<std::string, bool> closed_flushed;  // by name: whether it was on the disk at its close
    std::vector<std::string> moved_unflushed;    // the calls that linked or renamed a copy not on the disk
    int moved = 0;
    int checked_after_write_back = 0;
};

bool call_succeeded(const std::string& line) {
    return line.size() >= 3 && line.compare(line.size() - 3, 3, "= 0") == 0;
}

// Takes one line of the trace into `copies`.
void follow_copy_call(const std::string& line, copies_followed& copies) {
    const std::size_t open_paren = line.find('(');
    const std::string fd = line.substr(open_paren + 1, line.find_first_of(",)") - open_paren - 1);
    const bool on_copy = copies.open.count(fd) != 0;
    const auto starts = [&](const char* call) { return line.rfind(call, 0) == 0; };
    // A copy's name has the marker; a placeholder claimed for a move has not.
    if (starts("openat(") && line.find("O_CREAT") != std::string::npos && line.find("_fixed") != std::string::npos) {
        copies.open[line.substr(line.rfind("= ") + 2)] = {first_quoted(line)};
    } else if (starts("write(") && on_copy) {
        copies.open[fd] = {copies.open[fd].name};
    } else if (starts("fsync(") && on_copy && call_succeeded(line)) {
        copies.open[fd].flushed = true;
    } else if (starts("syncfs(") && call_succeeded(line)) {
        for (auto& [copy_fd, copy] : copies.open) copy.written_back = true;
    } else if (starts("sync_file_range(") && on_copy && line.find("SYNC_FILE_RANGE_WAIT_AFTER") != std::string::npos &&
               call_succeeded(line) && copies.open[fd].written_back) {
        copies.open[fd].flushed = true;
        ++copies.checked_after_write_back;
    } else if (starts("close(") && on_copy) {
        copies.closed_flushed[copies.open[fd].name] = copies.open[fd].flushed;
        copies.open.erase(fd);
    } else if ((starts("link(") || starts("rename(") || starts("renameat2(")) &&
               first_quoted(line).find("_fixed") != std::string::npos) {
        const auto closed = copies.closed_flushed.find(first_quoted(line));
        if (closed == copies.closed_flushed.end() || !closed->second) copies.moved_unflushed.push_back(line);
        ++copies.moved;
    }
}

// Each repaired copy that is created must be on the disk, after its last
// write, before it is linked or renamed, in both ways of putting it in
// place: flushed itself, or checked for failed writes after a write-back of
// the whole file system that the file system vouches for. Only ext4, xfs and
// btrfs vouch for it; ext2, with ext4's mark but a driver of its own whose
// write-back leaves the disk's cache unflushed, does not.
TEST(Durability, EachCopyIsOnDiskBeforeAnyRename) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    for (const auto& options : {std::vector<std::string>{}, no_hard_links}) {
        SCOPED_TRACE(options.empty() ? "with hard links" : "without hard links");
        run_folder run;
        const traced_run traced = run_traced(FIXER_PROGRAM, run.root, options, run.log());
        ASSERT_EQ(describe_status(traced.status), "exit 0");
        std::istringstream lines(traced.log);
        copies_followed copies;
        for (std::string line; std::getline(lines, line);) follow_copy_call(line, copies);
        EXPECT_GT(copies.moved, 0);
        EXPECT_EQ(copies.moved_unflushed, std::vector<std::string>{});
        const std::string kind = scratch_kind();
        if (kind == "ext4" || kind == "xfs" || kind == "btrfs") {
            EXPECT_EQ(copies.checked_after_write_back, copies.closed_flushed.size())
                << "on " << kind << " one write-back of the file system serves every copy";
        } else if (!kind.empty()) {
            EXPECT_EQ(copies.checked_after_write_back, 0) << "on " << kind << " each copy needs its own flush";
        }
        // Which way depends on the file system; the test's run folder may be anywhere.
        std::cout << copies.moved << " copies put in place, " << copies.checked_after_write_back
                  << " checked only after the whole file system was written back\n";
    }
}

// On a file system with ext's mark, whether a batch's one write-back serves
// its copies is told by the mount's type in the mount table, which the
// kernel writes anew for each read, a few microseconds a mount: read for each
// batch on a machine with thousands of mounts, it cost as much as the flushes
// it spared. A mount's unique ID tells that the answer still holds.
TEST(Durability, MountTableIsReadOnceForAMountOfManyBatches) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    run_folder run(200);
    struct statfs kind {};
    ASSERT_EQ(statfs(run.root.c_str(), &kind), 0);
    if (kind.f_type != 0xEF53) GTEST_SKIP() << "only a file system with ext's mark looks its mount up";
    struct statx about {};
    constexpr unsigned unique_mount_id = 0x4000;  // Linux 6.8 on
    if (statx(AT_FDCWD, run.root.c_str(), 0, unique_mount_id, &about) != 0 || (about.stx_mask & unique_mount_id) == 0) {
        GTEST_SKIP() << "the kernel gives mounts no unique ID, so each batch must look its mount up again";
    }
    const traced_run traced = run_traced(FIXER_PROGRAM, run.root, {"-e", "trace=openat,syncfs"}, run.log());
    ASSERT_EQ(describe_status(traced.status), "exit 0");
    std::istringstream lines(traced.log);
    int batches = 0;
    int table_reads = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("syncfs(", 0) == 0) ++batches;
        if (line.find("/proc/self/mountinfo") != std::string::npos) ++table_reads;
    }
    ASSERT_GT(batches, 1) << "the scenario must need several batches";
    EXPECT_EQ(table_reads, 1) << batches << " batches";
}

// The copy is made readable by its maker alone, given the file's owner, and
// only then its bits, before a byte of it is written: a copy of a private
// photo made by root is never readable by anyone but root or the photo's owner.
TEST(Durability, EachCopyGetsItsOwnerBeforeItsBits) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    run_folder run;
    const traced_run traced = run_traced(FIXER_PROGRAM, run.root, {}, run.log());
    ASSERT_EQ(describe_status(traced.status), "exit 0");
    std::istringstream lines(traced.log);
    std::string copy_fd;  // the descriptor of the copy being made, until its first write
    bool owned = false;
    bool given_bits = false;
    int copies_written = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("openat(", 0) == 0 && line.find("O_CREAT") != std::string::npos) {
            const std::size_t result = line.rfind(") = ");
            const std::size_t mode_at = line.rfind(", ", result) + 2;
            EXPECT_EQ(std::stoul(line.substr(mode_at, result - mode_at), nullptr, 8) & 077U, 0U) << line;
            copy_fd = line.substr(result + 4);
            owned = false;
            given_bits = false;
        } else if (copy_fd.empty()) {
            continue;
        } else if (line.rfind("fchown(" + copy_fd + ",", 0) == 0) {
            EXPECT_FALSE(given_bits) << line;
            owned = true;
        } else if (line.rfind("fchmod(" + copy_fd + ",", 0) == 0) {
            EXPECT_TRUE(owned) << line;
            given_bits = true;
        } else if (line.rfind("write(" + copy_fd + ",", 0) == 0) {
            EXPECT_TRUE(owned && given_bits) << line;
            ++copies_written;
            copy_fd.clear();
        }
    }
    EXPECT_GT(copies_written, 0);
}

// Killed at any call, the program may leave a partial copy, but never a name
// without its bytes; a second run then finishes the work or leaves it be.
void kill_at_every_call(const std::vector<std::string>& base_options, const std::string& title) {
    const baseline base = count_calls(base_options);
    ASSERT_FALSE(base.points.empty());
    tally counts;
    std::vector<call_point> points;
    // A kill at a call that the file system refuses anyway is a kill at the next one.
    std::copy_if(base.points.begin(), base.points.end(), std::back_inserter(points),
                 [&](const call_point& point) { return !refused_by(base_options, point.name); });
    run_in_parallel(points.size(), [&](std::size_t i) {
        const call_point& point = points[i];
        std::vector<std::string> problems;
        try {
            run_folder run;
            std::vector<std::string> options = base_options;
            // As in the baseline, so that the calls are counted alike.
            const std::vector<std::string> counting = preloaded(0, false, EIO, close_log(run));
            options.insert(options.end(), counting.begin(), counting.end());
            options.emplace_back("-e");
            options.push_back("inject=" + point.name + ":signal=SIGKILL:when=" + std::to_string(point.occurrence));
            const traced_run traced = run_traced(FIXER_PROGRAM, run.root, options, run.log());
            if (!WIFSIGNALED(traced.status) || WTERMSIG(traced.status) != SIGKILL) {
                problems.push_back("not killed: " + describe_status(traced.status));
            }
            const tree middle = settled_snapshot(run.root);
            judgement killed;
            killed.judge_output = false;
            killed.end = run_end::killed;
            killed.killed_between_moves = refused_by(base_options, "renameat2") || scratch_has_only_plain_renames();
            for (const std::string& problem : problems_after_run(base.before, middle, "", killed)) {
                problems.push_back("after the kill: " + problem);
            }
            // The second run on the same kind of file system as the first.
            const traced_run second = run_traced(FIXER_PROGRAM, run.root, base_options, run.log());
            const int status = second.status;
            if (describe_status(status) != "exit 0") problems.push_back("second run: " + describe_status(status));
            const tree after = settled_snapshot(run.root);
            // Against the start, what the kill left may stay, and backups may have backups.
            judgement rerun = killed;
            rerun.reruns = true;
            for (const std::string& problem : problems_after_run(base.before, after, "", rerun)) {
                problems.push_back("after the second run, against the start: " + problem);
            }
            for (const std::string& problem : problems_after_run(middle, after, second.out, judgement{})) {
                problems.push_back("the second run itself: " + problem);
            }
        } catch (const std::exception& e) {
            problems.push_back(std::string("harness: ") + e.what());
        }
        counts.add(point.name, "killed at " + point.name + " #" + std::to_string(point.occurrence), problems);
    });
    counts.report(title);
}

// The calls of a traced run in `root`, with `options`, by name and count.
std::map<std::string, int> calls_made(const run_folder& run, const std::vector<std::string>& options) {
    const traced_run traced = run_traced(FIXER_PROGRAM, run.root, options, run.log());
    EXPECT_EQ(describe_status(traced.status), "exit 0");
    std::map<std::string, int> made;
    for (const call_point& point : calls_after_start(traced.log)) made[point.name] = point.occurrence;
    return made;
}

// The large scenario's photos, all in its top folder: a folder listed
// between two photos ends their batch anyway, wherever the file system lists it.
void put_in_one_folder(const run_folder& run) {
    std::vector<fs::path> below;
    for (const auto& entry : fs::recursive_directory_iterator(run.root)) {
        if (entry.is_regular_file() && entry.path().parent_path() != run.root) below.push_back(entry.path());
    }
    for (const fs::path& photo : below) fs::rename(photo, run.root / photo.filename());
    for (const auto& entry : fs::directory_iterator(run.root)) {
        if (entry.is_directory()) fs::remove_all(entry.path());
    }
}

// The suites fail, kill and stop the program at its Nth call of a kind, so
// every run must make the calls that were counted, however slow the machine:
// here the first copy is held up past the time a batch may take (at the
// start of its write-back), which, with the clock running, ends its batch
// early, and the next batch begins with a look at the limit on open files of
// its own. What the suites preload holds the clock, and with it the calls, still.
TEST(Determinism, ABatchHeldUpPastItsTimeMakesTheCallsOfAQuickOne) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    const std::vector<std::string> held_up = {"-e", "inject=sync_file_range:delay_exit=700000:when=1"};
    const auto with = [](std::vector<std::string> options, const std::vector<std::string>& more) {
        options.insert(options.end(), more.begin(), more.end());
        return options;
    };
    struct preload {
        const char* what;
        std::vector<std::string> options;
    };
    std::vector<preload> preloads = {{"the still clock", tracer_preloading(STILL_CLOCK_LIBRARY)}};
    if (interposer_loads) preloads.push_back({"the close interposer", closes_failing(0, false, EIO, "/dev/null")});
    for (const preload& p : preloads) {
        SCOPED_TRACE(p.what);
        run_folder quick_run(6);
        run_folder slow_run(6);
        put_in_one_folder(quick_run);
        put_in_one_folder(slow_run);
        EXPECT_EQ(calls_made(slow_run, with(p.options, held_up)), calls_made(quick_run, p.options));
    }
    // Else the hold-up proves nothing: with the clock running it must end a
    // batch early (a loaded machine may end more, never fewer).
    run_folder quick_run(6);
    run_folder slow_run(6);
    put_in_one_folder(quick_run);
    put_in_one_folder(slow_run);
    const int batches = calls_made(quick_run, preloads.front().options)["prlimit64"];
    EXPECT_GT(calls_made(slow_run, held_up)["prlimit64"], batches) << "the held-up batch did not end early";
}

TEST(Crash, KilledAtEveryCallNothingIsLostAndASecondRunFinishes) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    kill_at_every_call({}, "killed at a call");
}

TEST(Crash, WithOnlyPlainRenamesKilledAtEveryCallNothingIsLost) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (scratch_has_only_plain_renames()) GTEST_SKIP() << lacks_them_already;
    kill_at_every_call(only_plain_renames, "killed at a call, with only plain renames");
}

}  // namespace
