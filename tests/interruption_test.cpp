// The real program asked to stop part-way: a stop signal must never leave a
// file half done. The program finishes the file it is on, shows what it has
// done, and then ends by that signal; one that it was started to ignore stays
// ignored, and a closed pipe for its output costs only the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include <sys/wait.h>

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

std::size_t dots_after_banner(const std::string& out) {
    if (out.size() < banner.size()) return 0;
    return static_cast<std::size_t>(
        std::count(out.begin() + static_cast<std::ptrdiff_t>(banner.size()), out.end(), '.'));
}

judgement interrupted() {
    judgement how;
    how.end = run_end::interrupted;
    return how;
}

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
        const traced_run counted = run_traced(FIXER_PROGRAM, run.root, {}, run.log());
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
            const traced_run traced = run_traced(FIXER_PROGRAM, run.root,
                                                 {"-e", "inject=" + c.point.name + ":signal=" + c.signal.name +
                                                            ":when=" + std::to_string(c.point.occurrence)},
                                                 run.log());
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

// How many dots the terminal shows at the end of each batch that the listing
// makes sure of: a folder's damaged files are never waited for with another
// folder's. Batches may end more often (when full, or after half a second),
// never less.
std::vector<std::size_t> sure_batch_ends(const std::string& root) {
    std::vector<std::size_t> ends;
    std::size_t repaired = 0;
    fs::path folder;
    for (const std::string& path : walk_order(root)) {
        if (fs::path(path).filename().string().rfind("photo", 0) != 0) continue;
        if (repaired > 0 && fs::path(path).parent_path() != folder) ends.push_back(repaired);
        folder = fs::path(path).parent_path();
        ++repaired;
    }
    ends.push_back(repaired);
    return ends;
}

// A stop sent from outside, as a user or the system sends it, once the
// terminal shows a given number of dots.
TEST(Interruption, AStopSignalFromOutsideAtManyPointsOfALargeRun) {
    if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
    tree before;
    std::set<std::size_t> points;
    {
        scenario_folder run(large_run);
        before = settled_snapshot(run.root);
        // The batch in hand when the stop comes is finished first, and the
        // batch after the dots seen may be in hand already: the last point
        // must leave one more batch after that, in the listing's order.
        const std::vector<std::size_t> ends = sure_batch_ends(run.root);
        ASSERT_GE(ends.size(), 3U) << "the scenario's files came in fewer than three batches";
        for (const std::size_t dots : {0, 1, 7, 23, 41}) points.insert(std::min(dots, ends[ends.size() - 3]));
    }
    int interruptions = 0;
    for (const stop_signal& signal : stop_signals) {
        for (const std::size_t dots_first : points) {
            SCOPED_TRACE(std::string(signal.name) + " after " + std::to_string(dots_first) + " dots");
            scenario_folder run(large_run);
            spawn_options options;
            options.dir = run.root;
            options.out = output_kind::terminal;
            child_process program({FIXER_PROGRAM}, options);
            while (program.output().size() < banner.size() || dots_after_banner(program.output()) < dots_first) {
                if (!program.read_more()) break;
            }
            program.send(signal.number);
            const int status = program.finish();
            ++interruptions;
            EXPECT_EQ(describe_status(status), ended_by(signal.number));
            const tree after = settled_snapshot(run.root);
            EXPECT_EQ(problems_after_run(before, after, program.output(), interrupted()), std::vector<std::string>{});
            const std::size_t repaired = repaired_files(before, after).size();
            EXPECT_GE(repaired, dots_first);
            EXPECT_LT(repaired, static_cast<std::size_t>(large_run)) << "the run ended before the signal came";
        }
    }
    std::cout << "stop signals sent from outside: " << interruptions << " interruptions\n";
}

// Started the way nohup starts a program, with the signal ignored: it stays
// ignored, and the run goes to its end.
TEST(Interruption, AStopSignalIgnoredAtTheStartStaysIgnored) {
    if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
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
        const std::string trap = std::string("trap '' ") + (signal.name + 3) + "; exec \"$0\"";
        child_process program({"/bin/sh", "-c", trap, FIXER_PROGRAM}, options);
        while (dots_after_banner(program.output()) < 3) {
            if (!program.read_more()) break;
        }
        program.send(signal.number);
        EXPECT_EQ(describe_status(program.finish()), "exit 0");
        const tree after = settled_snapshot(run.root);
        EXPECT_EQ(problems_after_run(before, after, program.output(), judgement{}), std::vector<std::string>{});
        EXPECT_EQ(repaired_files(before, after).size(), static_cast<std::size_t>(large_run));
    }
}

// The output goes to a pipe that nobody reads any more; the buffered output
// must reach it well before the last repair, so that writing fails mid-run.
// Each folder says more than two pages, so that some folder's messages come
// before the last repair in each order that file systems list in: as made,
// the reverse, sorted, or by hash.
TEST(Interruption, AClosedPipeCostsOnlyTheOutput) {
    scenario_folder run(large_run);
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
