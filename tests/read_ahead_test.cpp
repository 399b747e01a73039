// The helper threads that read ahead of the walk only save it time: whatever
// they manage or fail to do, a run says and leaves exactly what a run without
// them does. The real program, over the fault scenarios, with our own
// interposers preloaded to take the helpers away or to fail their calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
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

}  // namespace
