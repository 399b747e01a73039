// A power cut at any moment of a real run: the run is traced with every byte
// it writes, replayed onto a model of the tree in which names reach the disk
// in the order they were made and data only when its file is flushed, and
// cut before every change of names, every flush and at the end. A kill leaves
// the page cache to finish the writes; a power cut does not, so this catches
// a flush that comes too late or covers the wrong file, which no kill can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "child_process.h"
#include "jpeg.h"
#include "outcome.h"
#include "power_cut.h"
#include "scratch.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace {

// Every call that names a file or uses a descriptor, followed into every
// thread, with descriptors' paths and every written byte in full; and a clock
// that stands still, so that batches end by their count and bytes alone,
// however slowly the traced program runs.
std::vector<std::string> recording() {
    std::vector<std::string> options = {"-f", "-y", "-xx", "-s", "100000000", "-e", "trace=%file,%desc,sync,syncfs"};
    const std::vector<std::string> still_clock = tracer_preloading(STILL_CLOCK_LIBRARY);
    options.insert(options.end(), still_clock.begin(), still_clock.end());
    return options;
}

// The tree on the file system under test (KORVEL_TEST_SCRATCH), its log in the
// temporary folder.
struct power_cut_folder {
    // `scenario`: the tree holds a bit of everything; otherwise it is empty.
    explicit power_cut_folder(bool scenario = true) : folder(make_temporary_folder()) {
        std::string pattern = (scratch_root() / "korvel-power-cut-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        scratch = fs::canonical(pattern).string();
        root = scratch + "/tree";
        fs::create_directory(root);
        if (!scenario) return;
        make_fault_scenario(root);
        // A folder of several damaged photos after one another, and two below it.
        make_large_scenario(root + "/many", 12);
    }
    ~power_cut_folder() {
        remove_folder(scratch);
        remove_folder(folder);
    }
    power_cut_folder(const power_cut_folder&) = delete;
    power_cut_folder& operator=(const power_cut_folder&) = delete;

    std::string folder;
    std::string scratch;
    std::string root;
};

std::string file_system_name() {
    const char* kind = std::getenv("KORVEL_TEST_FILE_SYSTEM");
    return kind != nullptr && *kind != '\0' ? kind : "the temporary folder's file system";
}

void expect_safe_at_every_cut(const std::vector<std::string>& options, const std::string& title) {
    power_cut_folder run;
    const tree before = settled_snapshot(run.root);
    std::vector<std::string> tracer_options = recording();
    tracer_options.insert(tracer_options.end(), options.begin(), options.end());
    const traced_run traced = run_traced(FIXER_PROGRAM, run.root, tracer_options, run.folder + "/log");
    ASSERT_EQ(describe_status(traced.status), "exit 0");
    const tree after = settled_snapshot(run.root);
    ASSERT_FALSE(repaired_files(before, after).empty()) << "the run repaired nothing";

    const std::vector<tree_call> calls = calls_changing_tree(traced.log, run.root);
    // Without a link the backup is made by renaming, so the window applies.
    const bool renames = std::none_of(calls.begin(), calls.end(),
                                      [](const tree_call& call) { return call.kind == tree_call::link; });
    const power_cut_figures figures = judge_power_cuts(before, calls, renames);
    // The replay is only as good as its reading of the log: at its end the
    // model must show what the run really left.
    EXPECT_EQ(figures.live_end, after) << "the replay does not end as the run did";
    EXPECT_EQ(figures.unsafe, 0);
    for (const std::string& problem : figures.problems) ADD_FAILURE() << problem;
    if (!renames) {
        EXPECT_EQ(figures.in_window, 0) << "with hard links no state needs the renames' window";
    }

    // The same run without its flushes must be found out, or the judging proves nothing.
    const power_cut_figures flushless = judge_power_cuts(before, without_flushes(calls), renames);
    EXPECT_GT(flushless.unsafe, 0) << "the trace without its flushes was judged safe";
    const power_cut_figures late = judge_power_cuts(before, with_flushes_after_the_next_rename(calls), renames);
    EXPECT_GT(late.unsafe, 0) << "the trace with its flushes after the renames was judged safe";

    std::cout << "power cut, " << file_system_name() << ", " << title << ": " << figures.states << " states cut, "
              << figures.held << " held, " << figures.in_window << " in the renames' window, " << figures.unsafe
              << " unsafe; without its flushes " << flushless.unsafe << " of " << flushless.states
              << " unsafe; with each flush after the next rename " << late.unsafe << " of " << late.states
              << " unsafe\n";
}

bool cannot_trace() {
    return tracer().empty();
}

TEST(PowerCut, AtEveryCutEveryPhotoIsWholeOnDisk) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    expect_safe_at_every_cut({}, "as the file system is");
}

// As on FAT: the backup is made by renaming.
TEST(PowerCut, WithoutHardLinksAtEveryCutEveryPhotoIsWholeOnDisk) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    expect_safe_at_every_cut({"-e", "inject=link:error=EPERM"}, "without hard links");
}

// As on exFAT through FUSE: every move is made onto an empty placeholder.
TEST(PowerCut, WithOnlyPlainRenamesAtEveryCutEveryPhotoIsWholeOnDisk) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    expect_safe_at_every_cut({"-e", "inject=renameat2:error=EINVAL", "-e", "inject=link:error=EPERM"},
                             "with only plain renames");
}

// The copies of a batch are all created before the batch's first flush, so
// the creates between two flushes show the batches: none may hold more than
// 64 copies or copies of two folders, and a folder of many damaged photos
// must take several batches of more than one copy each.
TEST(Batches, AtMost64CopiesOfOneFolderAreWaitedForAtOnce) {
    if (cannot_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    power_cut_folder run(false);
    const std::string image = fake_jfif(64);
    for (int i = 0; i < 150; ++i) {
        const std::string folder = i < 140 ? "/flat/" : "/flat/sub/";
        fs::create_directories(run.root + folder);
        write_file(run.root + folder + "p" + std::to_string(i) + ".jpg", junk(9) + image);
    }
    const traced_run traced = run_traced(FIXER_PROGRAM, run.root, recording(), run.folder + "/log");
    ASSERT_EQ(describe_status(traced.status), "exit 0");
    std::vector<std::vector<std::string>> batches(1);  // the copies created between two flushes
    for (const tree_call& call : calls_changing_tree(traced.log, run.root)) {
        if (call.kind == tree_call::create && call.path.find("_fixed.jpg") != std::string::npos) {
            batches.back().push_back(call.path);
        } else if ((call.kind == tree_call::flush || call.kind == tree_call::flush_all) && !batches.back().empty()) {
            batches.emplace_back();
        }
    }
    if (batches.back().empty()) batches.pop_back();
    std::size_t copies = 0;
    std::size_t largest = 0;
    for (const std::vector<std::string>& batch : batches) {
        copies += batch.size();
        largest = std::max(largest, batch.size());
        EXPECT_LE(batch.size(), 64U);
        for (const std::string& path : batch) {
            EXPECT_EQ(fs::path(path).parent_path(), fs::path(batch.front()).parent_path())
                << "a batch spans two folders";
        }
    }
    EXPECT_EQ(copies, 150U);
    EXPECT_GE(batches.size(), 4U) << "140 copies in one folder and 10 in another take at least four batches";
    EXPECT_GT(largest, 1U) << "no two copies were waited for at once";
}

}  // namespace
