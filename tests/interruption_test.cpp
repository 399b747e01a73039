// The real program asked to stop part-way: a stop signal must never leave a
// file half done. The program finishes the file it is on, shows what it has
// done, and then ends by that signal; one that it was started to ignore stays
// ignored, and a closed pipe for its output costs only the output.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "jpeg.h"
#include "outcome.h"
#include "run.h"
#include "scratch.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace {

struct stop_signal {
    int number;
    const char* name;
};

const stop_signal stop_signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

std::string ended_by(int signal_number) {
    return "killed by signal " + std::to_string(signal_number);
}

judgement interrupted() {
    judgement how;
    how.end = run_end::interrupted;
    return how;
}

// Preloaded wherever a stop comes at the Nth call of a kind: with the
// program's steady clock held still, no batch ends for time, so every run
// makes the calls that were counted.
const std::vector<std::string> still_clock = tracer_preloading(STILL_CLOCK_LIBRARY);

// The signal is delivered at one call of the program after another, through
// the tracer, so that every moment of a repair is hit: opening, reading,
// writing, flushing, linking, renaming.
TEST(Interruption, AStopSignalAtAnyCallEndsTheRunOnlyAfterTheFileInHand) {
    if (tracer().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    std::vector<call_point> points;
    tree before;
    {
        scenario_folder run;
        before = settled_snapshot(run.root);
        const traced_run counted = run_traced(FIXER_PROGRAM, run.root, still_clock, run.log());
        ASSERT_EQ(describe_status(counted.status), "exit 0");
        points = calls_after_start(counted.log);
        ASSERT_FALSE(points.empty());
    }
    struct stop_case {
        call_point point;
        stop_signal signal;
    };
    std::vector<stop_case> cases;
    for (const call_point& point : points) {
        for (const stop_signal& signal : stop_signals) cases.push_back({point, signal});
    }
    std::mutex lock;
    std::map<std::string, int> tried;
    std::vector<std::string> failures;
    run_in_parallel(cases.size(), [&](std::size_t i) {
        const stop_case& c = cases[i];
        const std::string what = std::string(c.signal.name) + " at " + c.point.name + " #" +
                                 std::to_string(c.point.occurrence);
        std::vector<std::string> problems;
        try {
            scenario_folder run;
            std::vector<std::string> options = still_clock;
            options.emplace_back("-e");
            options.push_back("inject=" + c.point.name + ":signal=" + c.signal.name +
                              ":when=" + std::to_string(c.point.occurrence));
            const traced_run traced = run_traced(FIXER_PROGRAM, run.root, options, run.log());
            // Even a stop that comes while the last output goes out is seen.
            if (describe_status(traced.status) != ended_by(c.signal.number)) {
                problems.push_back("ended by " + describe_status(traced.status));
            }
            const tree after = settled_snapshot(run.root);
            judgement how = interrupted();
            // Before the signals are held off, a stop ends the program at once,
            // before it has written or touched anything.
            if (traced.out.empty()) {
                how.judge_output = false;
                if (after != before) problems.emplace_back("stopped before the banner, yet something changed");
            }
            for (const std::string& problem : problems_after_run(before, after, traced.out, how)) {
                problems.push_back(problem);
            }
        } catch (const std::exception& e) {
            problems.push_back(std::string("harness: ") + e.what());
        }
        std::lock_guard<std::mutex> hold(lock);
        ++tried[c.signal.name];
        if (problems.empty()) return;
        std::string text = what + ":";
        for (const std::string& problem : problems) text += "\n    " + problem;
        failures.push_back(text);
    });
    int total = 0;
    for (const auto& [signal, count] : tried) {
        std::cout << "  " << signal << ": " << count << " points\n";
        total += count;
    }
    std::cout << "stop signals delivered at a call: " << total << " interruptions, "
              << total - static_cast<int>(failures.size()) << " held\n";
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

constexpr int large_run = 100;  // damaged files in the large scenario

// The one process that `pid` has started, or -1.
int only_child_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = -1;
    int another = -1;
    if (!(in >> child) || (in >> another)) return -1;
    return child;
}

// Whether the tracer's log at `path` says that the program has been stopped.
// It is flushed line by line, so the line is there once the stop is made.
bool stopped_in(const std::string& path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line == "--- stopped by SIGSTOP ---") return true;
    }
    return false;
}

// Whether the log shows `signal`, sent by this process, arriving while the
// program was stopped and taken before its write to the terminal went on.
bool taken_while_held(const std::string& log, const stop_signal& signal) {
    const std::size_t stop = log.find("--- stopped by SIGSTOP ---\n");
    if (stop == std::string::npos) return false;
    const std::size_t next_write = log.find("\nwrite(", stop);
    const std::string sent = std::string("--- ") + signal.name + " {si_signo=" + signal.name +
                             ", si_code=SI_USER, si_pid=" + std::to_string(getpid()) + ",";
    const std::size_t arrived = log.find(sent, stop);
    return arrived != std::string::npos && arrived < next_write;
}

// The command that runs `program` under the tracer, logging to `log_path`,
// stopped (SIGSTOP) as it begins its `held_write`th write to the terminal.
std::vector<std::string> command_held_at_write(int held_write, const std::string& log_path,
                                               const std::vector<std::string>& program = {FIXER_PROGRAM}) {
    std::vector<std::string> command = {tracer(), "-qq",
                                        "-o",     log_path,
                                        "-P",     "/proc/self/fd/1",
                                        "-e",     "trace=write",
                                        "-e",     "inject=write:signal=SIGSTOP:when=" + std::to_string(held_write),
                                        "--"};
    command.insert(command.end(), program.begin(), program.end());
    return command;
}

// Waits until the traced program has shown exactly `shown` and is stopped,
// and returns its process id; -1, said why, when it is not held so. A
// program not held so is killed: one left stopped when the tracer is gone
// would stay stopped for good.
int wait_for_hold(child_process& traced, const std::string& shown, const std::string& log_path) {
    while (traced.output().size() < shown.size()) {
        if (!traced.read_more()) break;
    }
    // A bound keeps a program that never gets there from hanging the test.
    for (int waited = 0; traced.output() == shown && !stopped_in(log_path) && waited < 60000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int program = only_child_of(traced.pid());
    if (traced.output() == shown && stopped_in(log_path) && program > 0) return program;
    ADD_FAILURE() << "not held after \"" << traced.output() << "\" as expected";
    if (program > 0) kill(program, SIGKILL);
    return -1;
}

// A stop sent from outside, as a user or the system sends it, with the
// program held at a known point of a large run: the tracer stops it
// (SIGSTOP) as it begins its given write to the terminal, the banner first
// and then a dot for each repair; the signal is sent while it is stopped, and
// only then is it let go on. The folders hold at most 34 damaged photos each
// and a batch never spans two folders, so a stop at any of the first 42 dots
// comes before the last batch begins, however long each step takes.
TEST(Interruption, AStopSignalFromOutsideAtManyPointsOfALargeRun) {
    if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
    if (tracer().empty())
        GTEST_SKIP() << "strace, which holds the program at the chosen write, is missing or may not trace here";
    tree before;
    {
        scenario_folder run(large_run);
        before = settled_snapshot(run.root);
    }
    int interruptions = 0;
    for (const stop_signal& signal : stop_signals) {
        // 1: held at the banner, before any file is looked at; then at the
        // first dot, the second, and so on.
        for (const int held_write : {1, 2, 3, 9, 25, 43}) {
            const std::size_t dots_before = held_write > 1 ? static_cast<std::size_t>(held_write - 2) : 0;
            SCOPED_TRACE(std::string(signal.name) + " held at write " + std::to_string(held_write));
            scenario_folder run(large_run);
            spawn_options options;
            options.dir = run.root;
            options.out = output_kind::terminal;
            // The leak checker would stop the program's threads with ptrace,
            // which the tracer already holds.
            options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
            child_process traced(command_held_at_write(held_write, run.log()), options);
            const std::string shown = held_write > 1 ? banner + std::string(dots_before, '.') : "";
            const int program = wait_for_hold(traced, shown, run.log());
            ASSERT_GT(program, 0);
            kill(program, signal.number);
            kill(program, SIGCONT);
            const int status = traced.finish();
            ++interruptions;
            EXPECT_EQ(describe_status(status), ended_by(signal.number));
            EXPECT_TRUE(taken_while_held(read_file(run.log()), signal)) << read_file(run.log());
            const tree after = settled_snapshot(run.root);
            EXPECT_EQ(problems_after_run(before, after, traced.output(), interrupted()), std::vector<std::string>{});
            const std::size_t repaired = repaired_files(before, after).size();
            if (held_write == 1) {
                EXPECT_EQ(repaired, 0U) << "a stop that came before the first file must end the run before it";
            } else {
                // The file whose dot was held is finished, as the rest of its batch is.
                EXPECT_GT(repaired, dots_before);
                EXPECT_LT(repaired, static_cast<std::size_t>(large_run)) << "the stop was not taken after its batch";
            }
        }
    }
    std::cout << "stop signals sent from outside: " << interruptions << " interruptions\n";
}

// Started the way nohup starts a program, with the signal ignored: it stays
// ignored, and the run goes to its end. The signal comes while the program is
// held at its fourth dot, so that it surely comes before the end.
TEST(Interruption, AStopSignalIgnoredAtTheStartStaysIgnored) {
    if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
    if (tracer().empty()) GTEST_SKIP() << "strace, which holds the program at a dot, is missing or may not trace here";
    tree before;
    {
        scenario_folder run(large_run);
        before = settled_snapshot(run.root);
    }
    for (const stop_signal& signal : stop_signals) {
        SCOPED_TRACE(signal.name);
        scenario_folder run(large_run);
        spawn_options options;
        options.dir = run.root;
        options.out = output_kind::terminal;
        options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
        const std::string trap = std::string("trap '' ") + (signal.name + 3) + "; exec \"$0\"";
        // The shell writes nothing, and the program takes its place.
        child_process traced(command_held_at_write(5, run.log(), {"/bin/sh", "-c", trap, FIXER_PROGRAM}), options);
        const int program = wait_for_hold(traced, banner + "...", run.log());
        ASSERT_GT(program, 0);
        kill(program, signal.number);
        kill(program, SIGCONT);
        EXPECT_EQ(describe_status(traced.finish()), "exit 0");
        EXPECT_TRUE(taken_while_held(read_file(run.log()), signal)) << read_file(run.log());
        const tree after = settled_snapshot(run.root);
        EXPECT_EQ(problems_after_run(before, after, traced.output(), judgement{}), std::vector<std::string>{});
        EXPECT_EQ(repaired_files(before, after).size(), static_cast<std::size_t>(large_run));
    }
}

// The output goes to a pipe that nobody reads any more; the buffered output
// must reach it well before the last repair, so that writing fails mid-run.
TEST(Interruption, AClosedPipeCostsOnlyTheOutput) {
    scenario_folder run(large_run);
    // Each folder says more than two pages, so that some folder's messages come
    // before the last repair in each order that file systems list in: as made,
    // the reverse, sorted, or by hash.
    for (const std::string folder : {"/", "/2026/", "/2026/summer/"}) {
        for (int i = 0; i < 120; ++i) {
            write_file(run.root + folder + "SCAN_" + std::to_string(i) + "_WITHOUT_AN_EXACT_EXTENSION.JPG",
                       junk(37) + fake_jfif());
        }
    }
    const tree before = settled_snapshot(run.root);
    std::size_t output_before_last_repair = banner.size();
    std::size_t output_so_far = banner.size();
    for (const std::string& path : walk_order(run.root)) {
        const std::string name = fs::path(path).filename().string();
        if (name.rfind("SCAN_", 0) == 0) {
            output_so_far += std::string("Unable to find extension, skipping \n").size() + name.size();
        } else if (name.rfind("photo", 0) == 0) {
            output_before_last_repair = output_so_far;
            output_so_far += 1;
        }
    }
    ASSERT_GT(output_before_last_repair, 2U * 4096U) << "the output would not be written before the last repair";

    spawn_options options;
    options.dir = run.root;
    options.out = output_kind::closed_pipe;
    child_process program({FIXER_PROGRAM}, options);
    EXPECT_EQ(describe_status(program.finish()), "exit 0");
    const tree after = settled_snapshot(run.root);
    judgement how;
    how.judge_output = false;
    EXPECT_EQ(problems_after_run(before, after, "", how), std::vector<std::string>{});
    EXPECT_EQ(repaired_files(before, after).size(), static_cast<std::size_t>(large_run));
}

}  // namespace
