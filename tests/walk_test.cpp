#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fail_calls.h"
#include "jpeg.h"
#include "run.h"
#include "scratch.h"
#include "walk.h"

namespace fs = std::filesystem;

namespace {

std::string walk() {
    return capture_stdout([] { walk_tree(); });
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string current_directory() {
    char here[PATH_MAX];
    return getcwd(here, sizeof here) != nullptr ? here : "";
}

TEST(Walk, LeavesOutDotDirectoriesAndWalksDirectoriesNamedLikeImages) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    scratch_dir folder;
    fs::create_directories(".thumbs/deeper");
    fs::create_directories("album.jpg");
    write_file(".thumbs/a.jpg", damaged);
    write_file(".thumbs/deeper/b.jpg", damaged);
    write_file("album.jpg/c.jpg", damaged);
    write_file(".jpg", damaged);  // the dot rule is for directories only
    write_file("photo.jpeg", damaged);
    write_file("photo.jpg.bak", damaged);
    const std::string start = current_directory();

    EXPECT_EQ(walk(), "..");
    EXPECT_EQ(current_directory(), start);
    const tree expected = {
        {".thumbs", dir_entry()},
        {".thumbs/a.jpg", file_entry(damaged)},
        {".thumbs/deeper", dir_entry()},
        {".thumbs/deeper/b.jpg", file_entry(damaged)},
        {"album.jpg", dir_entry()},
        {"album.jpg/c.jpg", file_entry(image)},
        {"album.jpg/c.jpg_old.jpg", file_entry(damaged)},
        {".jpg", file_entry(image)},
        {".jpg_old.jpg", file_entry(damaged)},
        {"photo.jpeg", file_entry(damaged)},
        {"photo.jpg.bak", file_entry(damaged)},
    };
    EXPECT_EQ(snapshot(), expected);
}

TEST(Walk, CandidatesIgnoreCaseButTheRepairNeedsAnExactExtension) {
    const std::string damaged = junk(37) + fake_jfif();
    struct row {
        const char* name;
        bool reported;  // a candidate without an exact ".jpg"
    } const rows[] = {
        {"PHOTO.JPG", true},   {"photo.Jpg", true},      {"jpg", true},    {"PG", true}, {"g", true},
        {"photo.jpeg", false}, {"photo.jpg.bak", false}, {"photo", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir folder;
        write_file(r.name, damaged);
        const std::string message = std::string("Unable to find extension, skipping ") + r.name + "\n";
        EXPECT_EQ(walk(), r.reported ? message : "");
        EXPECT_EQ(snapshot(), (tree{{r.name, file_entry(damaged)}}));
    }
}

TEST(Walk, NeverFollowsLinksNorReadsSpecialFiles) {
    const std::string damaged = junk(37) + fake_jfif();
    scratch_dir folder;
    fs::create_directories("outside/album");
    fs::create_directories("inside");
    write_file("outside/album/photo.jpg", damaged);
    write_file("outside/photo.jpg", damaged);
    ASSERT_EQ(symlink("../outside/album", "inside/linked_album"), 0);
    ASSERT_EQ(symlink("../outside/photo.jpg", "inside/linked.jpg"), 0);
    ASSERT_EQ(symlink("nowhere.jpg", "inside/dangling.jpg"), 0);
    ASSERT_EQ(mkfifo("inside/pipe.jpg", 0600), 0);
    const tree before = snapshot();

    ASSERT_EQ(chdir("inside"), 0);
    const std::string out = walk();
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(sorted_lines(out), (std::vector<std::string>{
                                     "Unable to open file, skipping dangling.jpg",
                                     "Unable to open file, skipping linked.jpg",
                                     "Unable to open file, skipping pipe.jpg",
                                 }));
    EXPECT_EQ(snapshot(), before);
}

TEST(Walk, HandlesEntriesDepthFirstInListingOrder) {
    scratch_dir folder;
    // Candidates that are reported and never changed, so the output shows the order.
    for (const char* path : {"a/", "a/b/", "a/b/c/", "d/", "d/e/", ".f/", "g/"}) fs::create_directories(path);
    int n = 0;
    for (const char* dir : {"", "a/", "a/b/", "a/b/c/", "d/", "d/e/", ".f/", "g/", "", "a/", "d/"}) {
        for (int i = 0; i < 3; ++i) write_file(std::string(dir) + "N" + std::to_string(n++) + ".JPG", "x");
    }
    const std::vector<std::string> paths = walk_order();
    std::string expected;
    for (const std::string& path : paths) {
        expected += "Unable to find extension, skipping " + fs::path(path).filename().string() + "\n";
    }
    ASSERT_EQ(paths.size(), 30U);  // the three in .f are left out
    EXPECT_EQ(walk(), expected);
}

TEST(Walk, FilesOf4GiBOrMoreAreNotCutDownTo32Bits) {
    const std::string image = fake_jfif();
    const std::string refused = "Unable to handle a file of 4 GiB or more, skipping huge.jpg\n";
    struct row {
        const char* why;
        std::string head;
        off_t size;
        std::string expected_out;
    } const rows[] = {
        {"damaged, the low 32 bits of its size 0", junk(37) + image, off_t{1} << 32, refused},
        // Sparse: the low 32 bits say "37 bytes", enough for a wrong repair.
        {"damaged, the low 32 bits of its size 37", junk(37) + image, (off_t{1} << 32) + 37, refused},
        // Its first block shows that there is nothing to cut, so its size is never asked.
        {"sound: left alone without a word", image, (off_t{1} << 32) + 37, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir folder;
        write_file("huge.jpg", r.head);
        ASSERT_EQ(truncate("huge.jpg", r.size), 0);
        EXPECT_EQ(walk(), r.expected_out);
        struct stat st;
        ASSERT_EQ(stat("huge.jpg", &st), 0);
        EXPECT_EQ(st.st_size, r.size);
        EXPECT_EQ(read_file_head("huge.jpg", r.head.size()), r.head);
        EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1) << "only huge.jpg";
    }
}

TEST(Walk, RepairsEachFileOfALargeDirectoryExactlyOnce) {
    const std::string image = fake_jfif(16);
    const int count = 3000;
    scratch_dir folder;
    tree expected;
    for (int i = 0; i < count; ++i) {
        const std::string name = "img" + std::to_string(i) + ".jpg";
        const std::string damaged = junk(5 + i % 50, i) + image;
        write_file(name, damaged);
        expected[name] = file_entry(image);
        expected[name + "_old.jpg"] = file_entry(damaged);
    }
    EXPECT_EQ(walk(), std::string(count, '.'));
    EXPECT_EQ(snapshot(), expected);
}

// A batch's copies are waited for together, but each copy's failure to reach
// the disk is still told for that copy alone, whichever way the batch was
// flushed, and the others are repaired.
TEST(Walk, ACopyOfABatchThatDoesNotReachTheDiskIsToldAlone) {
    struct fault {
        const char* what;
        bool whole_wait_fails;   // the one wait for the whole file system
        int failing_copy_flush;  // which copy's own flush or check fails; 0: none
    };
    const fault faults[] = {
        {"the third copy's own flush or check fails", false, 3},
        {"the wait for the whole file system fails: each copy is flushed alone", true, 0},
        {"both: the whole wait, then the third copy's own flush", true, 3},
    };
    const std::string image = fake_jfif(16);
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        scratch_dir folder;
        std::map<std::string, std::string> damaged;
        for (int i = 0; i < 6; ++i) {
            const std::string name = "img" + std::to_string(i) + ".jpg";
            damaged[name] = junk(5 + i, i) + image;
            write_file(name, damaged[name]);
        }
        std::string out;
        {
            fail_calls_scope scope;
            if (f.whole_wait_fails) fail_calls(failing_call::flush_all, 1, 1, EIO);
            if (f.failing_copy_flush != 0) fail_calls(failing_call::flush, f.failing_copy_flush, 1, EIO);
            out = walk();
            EXPECT_EQ(failures_injected(), (f.whole_wait_fails ? 1 : 0) + (f.failing_copy_flush != 0 ? 1 : 0));
        }
        // Which photo's copy failed follows the listing's order.
        std::string failed;
        const std::string before = "Unable to write file ";
        const std::size_t at = out.find(before);
        if (f.failing_copy_flush != 0) {
            ASSERT_NE(at, std::string::npos) << out;
            const std::string line = out.substr(at, out.find('\n', at) - at);
            failed = line.substr(line.rfind(' ') + 1);
            const std::string copy = failed.substr(0, failed.size() - 4) + "_fixed.jpg";
            EXPECT_EQ(out, std::string(2, '.') + before + copy + ", skipping: " + failed + "\n" + std::string(3, '.'));
        } else {
            EXPECT_EQ(out, std::string(6, '.'));
        }
        tree expected;
        for (const auto& [name, bytes] : damaged) {
            if (name == failed) {
                expected[name] = file_entry(bytes);
            } else {
                expected[name] = file_entry(image);
                expected[name + "_old.jpg"] = file_entry(bytes);
            }
        }
        EXPECT_EQ(snapshot(), expected);
    }
}

TEST(Walk, ASecondRunRepairsOnlyTheBackupsOfTheFirst) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    scratch_dir folder;
    fs::create_directories("sub");
    write_file("sound.jpg", image);
    write_file("sub/photo.jpg", damaged);
    EXPECT_EQ(walk(), ".");
    EXPECT_EQ(walk(), ".");
    EXPECT_EQ(snapshot(), (tree{
                              {"sound.jpg", file_entry(image)},
                              {"sub", dir_entry()},
                              {"sub/photo.jpg", file_entry(image)},
                              {"sub/photo.jpg_old.jpg", file_entry(image)},
                              {"sub/photo.jpg_old.jpg_old.jpg", file_entry(damaged)},
                          }));
}

TEST(Walk, AnEmptyTreeGivesNoOutput) {
    scratch_dir folder;
    fs::create_directories("empty/emptier");
    EXPECT_EQ(walk(), "");
    EXPECT_EQ(snapshot(), (tree{{"empty", dir_entry()}, {"empty/emptier", dir_entry()}}));
}

TEST(Walk, ADirectoryThatCannotBeEnteredIsReportedAndPassedOver) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    scratch_dir folder;
    for (const char* dir : {"first", "second"}) {
        fs::create_directories(dir);
        write_file(std::string(dir) + "/photo.jpg", damaged);
    }
    // Each directory holds one file, so the walk meets the directories in this order.
    std::vector<std::string> order;
    for (const std::string& path : walk_order()) order.push_back(fs::path(path).parent_path().string());
    const std::string start = current_directory();
    fail_calls_scope scope;
    fail_calls(failing_call::change_directory, 1);

    EXPECT_EQ(walk(), "Unable to enter directory, skipping " + order[0] + "\n.");
    EXPECT_EQ(failures_injected(), 1);
    EXPECT_EQ(current_directory(), start);
    EXPECT_EQ(snapshot(), (tree{{order[0], dir_entry()},
                                {order[0] + "/photo.jpg", file_entry(damaged)},
                                {order[1], dir_entry()},
                                {order[1] + "/photo.jpg", file_entry(image)},
                                {order[1] + "/photo.jpg_old.jpg", file_entry(damaged)}}));
}

TEST(Walk, FailingToStepBackUpStopsTheWholeWalk) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    scratch_dir folder;
    fs::create_directories("outer/inner");
    fs::create_directories("sibling");
    write_file("outer/inner/photo.jpg", damaged);
    write_file("sibling/photo.jpg", damaged);
    const bool sibling_first = walk_order()[0] == "sibling/photo.jpg";
    fail_calls_scope scope;
    // Entering the sibling (if first), outer and inner come before leaving inner.
    fail_calls(failing_call::change_directory, sibling_first ? 5 : 3);

    const std::string out = walk();
    EXPECT_EQ(failures_injected(), 1);
    EXPECT_EQ(out, std::string(sibling_first ? ".." : ".") + "Unable to leave directory inner, stopping\n");
    EXPECT_EQ(current_directory(), (fs::canonical(folder.path()) / "outer/inner").string())
        << "no level stepped up after the failure";
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    tree expected = {{"outer", dir_entry()},
                     {"outer/inner", dir_entry()},
                     {"outer/inner/photo.jpg", file_entry(image)},
                     {"outer/inner/photo.jpg_old.jpg", file_entry(damaged)},
                     {"sibling", dir_entry()},
                     {"sibling/photo.jpg", file_entry(sibling_first ? image : damaged)}};
    if (sibling_first) expected["sibling/photo.jpg_old.jpg"] = file_entry(damaged);
    EXPECT_EQ(snapshot(), expected);
}

// Another program moves the folder that the walk is in to a place the user
// never pointed the tool at: ".." then leads there, and the walk must end
// rather than go on from it. The move is made at the first link, which the
// repair of the moved folder's photo makes; "elsewhere" holds a folder of the
// same name as the moved one's sibling, which a walk that went on would enter.
TEST(Walk, AFolderMovedAwayMeanwhileEndsTheWalkAtItsStepBack) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    scratch_dir folder;
    fs::create_directories("tree/album/moved");
    fs::create_directories("tree/album/sibling");
    fs::create_directories("elsewhere/sibling");
    write_file("tree/album/moved/photo.jpg", damaged);
    write_file("tree/album/sibling/sound.jpg", image);  // nothing to link for
    write_file("elsewhere/sibling/photo.jpg", damaged);
    const std::string top = fs::canonical(folder.path()).string();
    ASSERT_EQ(chdir("tree"), 0);
    fail_calls_scope scope;
    before_call(failing_call::link, 1, [&] { fs::rename(top + "/tree/album/moved", top + "/elsewhere/moved"); });

    EXPECT_EQ(walk(), ".Unable to leave directory moved, stopping\n");
    EXPECT_EQ(current_directory(), top + "/elsewhere/moved") << "the wrong parent is never made current";
    ASSERT_EQ(chdir(top.c_str()), 0);
    EXPECT_EQ(snapshot(), (tree{{"tree", dir_entry()},
                                {"tree/album", dir_entry()},
                                {"tree/album/sibling", dir_entry()},
                                {"tree/album/sibling/sound.jpg", file_entry(image)},
                                {"elsewhere", dir_entry()},
                                {"elsewhere/moved", dir_entry()},
                                {"elsewhere/moved/photo.jpg", file_entry(image)},
                                {"elsewhere/moved/photo.jpg_old.jpg", file_entry(damaged)},
                                {"elsewhere/sibling", dir_entry()},
                                {"elsewhere/sibling/photo.jpg", file_entry(damaged)}}));
}

// The repaired copy's name of a photo named NAME.jpg.
std::string copy_name_of(const std::string& name) {
    return name.substr(0, name.size() - 4) + "_fixed.jpg";
}

// A photo that another program is still writing under its final name, as a
// download may be, grows after the folder was listed: repaired up to its
// listed size, it lost what came after. Here the growth comes at the first
// link, which the first batch's first photo makes, so between the listing and
// the read of the last photo, which a later batch reads.
// A photo is measured when it is read, not when it is listed: one that grew
// in between is repaired with all that it holds then.
TEST(Walk, APhotoThatGrewSinceTheListingIsRepairedWhole) {
    const std::string image = real_jpeg(64, 48, 3);
    const std::string damaged = junk(19) + image;
    const std::string rest = junk(1000, 5);
    scratch_dir folder;
    // More photos than a batch holds: the first batch has read all of its
    // photos before it puts the first in place, and the last photo listed is
    // read only in a later batch.
    const int photos = 66;
    for (int i = 0; i < photos; ++i) write_file("p" + std::to_string(10 + i) + ".jpg", damaged);
    const std::string grown = walk_order().back();
    fail_calls_scope scope;
    bool grew = false;
    before_call(failing_call::link, 1, [&] {
        // The first batch's first photo is being put in place; the last is still to be read.
        grew = !fs::exists(folder.path() + "/" + copy_name_of(grown));
        // Appended, as a writer does, so that a read at any moment finds the photo's start.
        std::ofstream(folder.path() + "/" + grown, std::ios::binary | std::ios::app) << rest;
    });

    EXPECT_EQ(walk(), std::string(photos, '.'));
    ASSERT_TRUE(grew) << "the growth came before the last photo's copy";
    tree expected = {{grown, file_entry(image + rest)}, {grown + "_old.jpg", file_entry(damaged + rest)}};
    for (const std::string& path : walk_order()) {
        if (path == grown || path.find("_old.jpg") != std::string::npos) continue;
        expected[path] = file_entry(image);
        expected[path + "_old.jpg"] = file_entry(damaged);
    }
    EXPECT_EQ(snapshot(), expected);
}

}  // namespace
