// The helper threads that read ahead of the walk only save it time: whatever
// they manage or fail to do, a run says and leaves exactly what a run without
// them does. The real program, over the fault scenarios, with our own
// interposers preloaded to take the helpers away or to fail their calls.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "banner.h"
#include "child_process.h"
#include "jpeg.h"
#include "outcome.h"
#include "run.h"
#include "scratch.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace {

struct finished_run {
    std::string out;
    std::string status;
    tree after;
};

finished_run run_in(const std::string& root, const std::vector<std::string>& environment) {
    spawn_options options;
    options.dir = root;
    options.environment = environment;
    child_process run({FIXER_PROGRAM}, options);
    const int status = run.finish();
    return {run.output(), describe_status(status), settled_snapshot(root)};
}

std::vector<std::string> with(std::vector<std::string> environment, const std::vector<std::string>& more) {
    environment.insert(environment.end(), more.begin(), more.end());
    return environment;
}

// Why the opens of a run with helpers cannot be traced here, or "" when they can.
std::string why_helpers_cannot_be_traced() {
    if (built_with_address_sanitizer()) {
        return "AddressSanitizer must be the first library loaded, so the interposer cannot be preloaded";
    }
    if (tracer().empty()) return "strace cannot trace a process on this machine";
    return "";
}

// A run of the program in `dir` with helpers that read ahead, every thread's
// opens traced.
traced_run run_with_helpers_traced(const std::string& dir) {
    const std::string log = fs::canonical(dir).string() + ".trace";
    std::vector<std::string> options = tracer_preloading(FAIL_HELPERS_LIBRARY);
    options.insert(options.end(), {"-f", "-e", "trace=openat"});
    traced_run run = run_traced(FIXER_PROGRAM, dir, options, log);
    fs::remove(log);
    return run;
}

TEST(ReadAhead, WhatTheHelpersDoOrFailToDoChangesNothing) {
    if (built_with_address_sanitizer()) {
        GTEST_SKIP() << "AddressSanitizer must be the first library loaded, so the interposers cannot be preloaded";
    }
    const std::vector<std::string> failing_helpers = preloading(FAIL_HELPERS_LIBRARY);
    struct helpers {
        const char* what;
        std::vector<std::string> environment;
        bool calls_fail;  // whether the helpers' calls are failed, and must have been tried
    };
    const helpers rows[] = {
        {"helpers reading ahead", failing_helpers, false},
        {"helpers whose opens fail", with(failing_helpers, {"KORVEL_FAIL_HELPERS=open"}), true},
        {"helpers whose reads fail after the open", with(failing_helpers, {"KORVEL_FAIL_HELPERS=read"}), true},
    };
    // 0: a bit of everything in a few folders; 100: damaged photos among
    // sound ones, more to a folder than the helpers read ahead at once.
    for (const int damaged : {0, 100}) {
        SCOPED_TRACE(damaged == 0 ? "the small scenario" : "the large scenario");
        finished_run alone;
        tree before;
        {
            // The interposer that refuses the program threads: the walk does everything.
            scenario_folder run(damaged);
            before = settled_snapshot(run.root);
            alone = run_in(run.root, preloading(STILL_CLOCK_LIBRARY));
        }
        ASSERT_EQ(alone.status, "exit 0");
        EXPECT_EQ(problems_after_run(before, alone.after, alone.out, judgement{}), std::vector<std::string>{});
        EXPECT_FALSE(repaired_files(before, alone.after).empty()) << "the scenario shows no repair";
        for (const helpers& row : rows) {
            SCOPED_TRACE(row.what);
            scenario_folder run(damaged);
            const std::string log = run.folder + "/helpers-failed";
            const finished_run helped = run_in(run.root, with(row.environment, {"KORVEL_FAIL_HELPERS_LOG=" + log}));
            EXPECT_EQ(helped.status, alone.status);
            EXPECT_EQ(helped.out, alone.out);
            EXPECT_EQ(helped.after, alone.after);
            if (row.calls_fail) {
                ASSERT_TRUE(fs::exists(log)) << "the interposer was not loaded";
                EXPECT_NE(read_file(log), "0\n") << "no helper tried a call";
            }
        }
    }
}

// A program started with most of its limit on open files taken already, as
// one started by a program that leaks its descriptors is: the helpers' files
// must not leave the batch's copies short, so a run with them says and
// leaves what a run without them does.
TEST(ReadAhead, DescriptorsThatTheProgramWasStartedWithLeaveTheHelpersOut) {
    if (built_with_address_sanitizer()) {
        GTEST_SKIP() << "AddressSanitizer must be the first library loaded, so the interposers cannot be preloaded";
    }
    const std::string damaged = junk(37) + fake_jfif(300);
    // A limit of 272 would leave room for the helpers, the 193 descriptors
    // open at the start leave room only for a batch's 64 copies and the walk's.
    const std::string started_so =
        R"(ulimit -n 272 && for fd in $(seq 10 199); do eval "exec $fd</dev/null"; done && exec "$0")";
    struct helpers {
        const char* what;
        std::vector<std::string> environment;
    };
    const helpers rows[] = {
        {"no helpers", preloading(STILL_CLOCK_LIBRARY)},
        {"helpers that would read ahead", preloading(FAIL_HELPERS_LIBRARY)},
    };
    std::vector<finished_run> runs;
    for (const helpers& row : rows) {
        SCOPED_TRACE(row.what);
        scratch_dir folder;
        for (int i = 0; i < 300; ++i) write_file("p" + std::to_string(1000 + i) + ".jpg", damaged);
        spawn_options options;
        options.dir = folder.path();
        options.environment = row.environment;
        child_process run({"bash", "-c", started_so, FIXER_PROGRAM}, options);
        const int status = run.finish();
        runs.push_back({run.output(), describe_status(status), snapshot()});
    }
    EXPECT_EQ(runs[0].status, "exit 0");
    EXPECT_EQ(runs[0].out, banner + std::string(300, '.')) << "the run without helpers was short of descriptors";
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].after, runs[0].after);
}

// The helpers open only what the walk would open itself: a name that ends
// in ".jpg" but for its case, or that is a shorter end of it, gets "Unable to
// find extension" without being opened, and a helper's open of it would break
// a lease on it, or wait where another program holds its opens.
TEST(ReadAhead, TheHelpersOpenOnlyWhatTheWalkWouldOpen) {
    if (const std::string why = why_helpers_cannot_be_traced(); !why.empty()) GTEST_SKIP() << why;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif(5000);
    const std::vector<std::string> never_opened = {"PHOTO.JPG", "holiday.Jpg", "jpg", "G"};
    for (const std::string& name : never_opened) write_file(name, damaged);
    for (int i = 0; i < 10; ++i) write_file("p" + std::to_string(i) + ".jpg", damaged);
    const traced_run run = run_with_helpers_traced(folder.path());
    ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
    const std::set<std::string> opened = names_opened(run.log);
    EXPECT_EQ(opened.count("p9.jpg"), 1U) << "the trace shows the photos' opens";
    for (const std::string& name : never_opened) {
        EXPECT_EQ(opened.count(name), 0U) << name << " was opened";
        EXPECT_NE(run.out.find("Unable to find extension, skipping " + name + "\n"), std::string::npos) << name;
    }
    // The walk took the helpers' opens: more threads than its own opened photos.
    std::set<std::string> openers;
    std::istringstream lines(run.log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(".jpg\"") != std::string::npos) openers.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_GT(openers.size(), 1U) << "no helper opened a photo";
}

// The folder that a helper lists ahead, for the walk to find in memory, is
// the one that the walk enters next: never a hidden one, which the walk
// passes over, nor one that a link leads to.
TEST(ReadAhead, TheHelpersListOnlyFoldersThatTheWalkEnters) {
    if (const std::string why = why_helpers_cannot_be_traced(); !why.empty()) GTEST_SKIP() << why;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif(5000);
    for (const std::string sub : {"roll-1", "roll-2", ".hidden"}) {
        fs::create_directory(sub);
        for (int i = 0; i < 10; ++i) write_file(sub + "/p" + std::to_string(i) + ".jpg", damaged);
    }
    fs::create_directory_symlink("roll-1", "link");
    for (int i = 0; i < 10; ++i) write_file("p" + std::to_string(i) + ".jpg", damaged);
    const traced_run run = run_with_helpers_traced(folder.path());
    ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
    EXPECT_EQ(run.out, banner + std::string(30, '.'));
    // The walk enters a folder through an O_PATH open of its name; a helper
    // opens one to list it, from the folder that the walk is in, and reaches
    // one beside it through "..".
    std::set<std::string> entered;
    std::set<std::string> listed_ahead;
    std::istringstream lines(run.log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("O_DIRECTORY") == std::string::npos || line.find("O_NOFOLLOW") == std::string::npos) continue;
        const std::size_t start = line.find('"');
        std::string name = line.substr(start + 1, line.find('"', start + 1) - start - 1);
        while (name.rfind("../", 0) == 0) name.erase(0, 3);
        if (name.empty() || name == "..") continue;  // a way back out, the walk's or a helper's
        (line.find("O_PATH") != std::string::npos ? entered : listed_ahead).insert(name);
    }
    EXPECT_EQ(entered, (std::set<std::string>{"roll-1", "roll-2"})) << run.log;
    EXPECT_FALSE(listed_ahead.empty()) << "no helper listed a folder ahead\n" << run.log;
    for (const std::string& name : listed_ahead) EXPECT_EQ(entered.count(name), 1U) << name << " was listed ahead";
    EXPECT_EQ(snapshot()[".hidden/p0.jpg"], file_entry(damaged));
}

// A helper that its file system holds up, listing the folder that the walk
// enters next, holds up neither the walk's wait for it nor a stop asked for
// meanwhile: the stop is taken between files, as without helpers.
TEST(ReadAhead, AHelperHeldUpByItsFileSystemDoesNotHoldUpAStop) {
    if (built_with_address_sanitizer()) {
        GTEST_SKIP() << "AddressSanitizer must be the first library loaded, so the interposer cannot be preloaded";
    }
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif(5000);
    for (const std::string sub : {"roll-1", "roll-2"}) {
        fs::create_directory(sub);
        for (int i = 0; i < 10; ++i) write_file(sub + "/p" + std::to_string(i) + ".jpg", damaged);
    }
    for (int i = 0; i < 10; ++i) write_file("p" + std::to_string(i) + ".jpg", damaged);
    const std::string held = fs::canonical(folder.path()).string() + ".held";
    spawn_options options;
    options.dir = folder.path();
    options.environment = with(preloading(FAIL_HELPERS_LIBRARY), {"KORVEL_HOLD_LISTING=" + held});
    child_process run({FIXER_PROGRAM}, options);
    // The stop comes once the walk waits for the helper, as it must before
    // it enters the folder.
    const std::string walk_waited = held + ".waited";
    for (int waited = 0; !fs::exists(walk_waited) && waited < 3000; ++waited) usleep(10000);
    const bool listing_held = fs::exists(walk_waited);
    run.send(SIGTERM);
    const int status = run.finish();
    const std::string said_at_the_end = fs::exists(held) ? read_file(held) : "";
    fs::remove(held);
    fs::remove(walk_waited);
    ASSERT_TRUE(listing_held) << "the walk never waited for a helper listing a folder\n" << run.output();
    EXPECT_EQ(describe_status(status), "killed by signal " + std::to_string(SIGTERM)) << run.output();
    EXPECT_EQ(said_at_the_end, "") << "the stop waited for the helper";
}

}  // namespace
