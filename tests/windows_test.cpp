// The Windows program where Windows refuses or answers otherwise than Wine: a
// read-only photo, a photo that another program holds open, a name listed in
// the ANSI code page. Where Wine refuses as Windows does, the test makes that happen for real; where it does not, the
// program's test build (tests/windows/win32_faults.cpp) makes the call fail as
// Windows documents it, and the test says so. Only for the Windows program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cstdlib>
#include <cstring>

#include "child_process.h"
#include "fixer.h"
#include "jpeg.h"
#include "run.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const char* const no_helpers = "only the Windows program has its test build and the file probe";

bool helpers_missing() {
    return !fixer_is_windows || fixer_faults_command().empty() || file_probe_command().empty();
}

run_result run_probe(const std::string& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = file_probe_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, dir);
}

// Runs the program's test build with the refusals that `faults` names.
run_result run_with_faults(const std::string& dir, const std::string& faults) {
    run_options options;
    options.before_start = [faults] { setenv("KORVEL_WIN32_FAULTS", faults.c_str(), 1); };
    return run_program(fixer_faults_command(), dir, options);
}

// On Windows a rename cannot replace a read-only file, so the one step that
// puts the copy in place over the photo fails there; Wine replaces it. The
// refusal is injected. A read-only photo takes the two renames instead, and
// its repaired copy keeps its read-only and hidden attributes, as the Linux
// program's copy keeps the permission bits.
TEST(EndToEnd, OnWindowsAReadOnlyOrHiddenPhotoIsRepairedAndKeepsItsAttributes) {
    if (helpers_missing()) GTEST_SKIP() << no_helpers;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    const std::vector<std::pair<std::string, std::string>> photos = {
        {"both.jpg", "RH"}, {"hidden.jpg", "H"}, {"plain.jpg", ""}, {"read-only.jpg", "R"}};
    tree expected;
    std::string attributes_after;
    std::vector<std::string> probe = {"attributes"};
    for (const auto& [name, letters] : photos) {
        write_file(name, damaged);
        if (!letters.empty()) {
            ASSERT_EQ(run_probe(folder.path(), {"set-attributes", letters, name}).exit_status, 0);
        }
        expect_repaired(expected, name, damaged);
        for (const std::string& kept : {name, name + "_old.jpg"}) {
            probe.push_back(kept);
            attributes_after += kept + ": " + letters + "\n";
        }
    }
    // Wine keeps read-only in the permission bits and hidden in an extended
    // attribute, neither of which exFAT through FUSE has.
    if (run_probe(folder.path(), {"attributes", "both.jpg"}).out != as_written("both.jpg: RH\n")) {
        GTEST_SKIP() << "this file system keeps no attributes under Wine";
    }
    const run_result run = run_with_faults(folder.path(), "read-only-not-replaced");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + "...."));
    EXPECT_EQ(snapshot(), expected);
    EXPECT_EQ(run_probe(folder.path(), probe).out, as_written(attributes_after));
}

// A virus scanner or a preview holds a new or changed file open for moments,
// which makes a move or removal fail on Windows with a sharing violation.
// Wine's scanner-free folders never do that; the refusal is injected, for
// the first three moves and removals, and the moves are made again.
TEST(EndToEnd, OnWindowsAMoveHeldUpForAMomentIsMadeAgain) {
    if (helpers_missing()) GTEST_SKIP() << no_helpers;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("photo.jpg", damaged);
    const run_result run = run_with_faults(folder.path(), "held-for=3");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + "."));
    tree expected;
    expect_repaired(expected, "photo.jpg", damaged);
    EXPECT_EQ(snapshot(), expected);
}

// A viewer holds the photo open, sharing only reading, for longer than a
// rename is waited for: under Wine as on Windows, the photo could then not be
// renamed or replaced. That is asked before anything is made, so the photo is
// passed over as one that could not be opened for its repair, the folder
// untouched; once the viewer is closed, a second run repairs it whole.
TEST(EndToEnd, OnWindowsAPhotoHeldOpenByAViewerIsLeftAsSaid) {
    if (helpers_missing()) GTEST_SKIP() << no_helpers;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("viewer.jpg", damaged);
    // A sound photo held open says nothing, as it would unheld.
    write_file("sound.jpg", fake_jfif());
    const tree before = snapshot();
    std::vector<std::string> hold = file_probe_command();
    hold.insert(hold.end(), {"hold", "viewer.jpg", "sound.jpg", "release.txt"});
    child_process viewer(hold, spawn_options{folder.path(), {}, output_kind::pipe});
    while (viewer.output().find("held") == std::string::npos && viewer.read_more()) {
    }
    ASSERT_NE(viewer.output().find("held"), std::string::npos) << "the viewer could not open the photos";

    const run_result held = run_fixer(folder.path());
    write_file("release.txt", "");
    EXPECT_EQ(describe_status(viewer.finish()), "exit 0");
    fs::remove("release.txt");
    EXPECT_EQ(held.exit_status, 0);
    EXPECT_EQ(held.out, as_written(banner + "Unable to open file, skipping viewer.jpg\n"));
    EXPECT_EQ(snapshot(), before);

    const run_result released = run_fixer(folder.path());
    EXPECT_EQ(released.exit_status, 0);
    EXPECT_EQ(released.out, as_written(banner + "."));
    tree expected = before;
    expect_repaired(expected, "viewer.jpg", damaged);
    EXPECT_EQ(snapshot(), expected);
}

// A viewer that opens the photo in the instant after it was found movable:
// every move and removal from then on fails with a sharing violation, as it
// would, which the test build injects. The copy cannot take the name, nor
// can the backup name made for it a moment before be taken away. Both are
// said, and what is left is one move from the repair: the backup already
// holds the original.
TEST(EndToEnd, OnWindowsAPhotoOpenedByAViewerJustBeforeItsRenameIsLeftAsSaid) {
    if (helpers_missing()) GTEST_SKIP() << no_helpers;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("viewer.jpg", damaged);
    const run_result run = run_with_faults(folder.path(), "held-for=1000");
    EXPECT_EQ(run.exit_status, 0);
    const std::string repaired = damaged.substr(damaged.find(jfif_signature()));
    if (std::strcmp(scratch_file_system().kind, "exfat") == 0) {
        // Without hard links the photo itself cannot be renamed to its backup
        // name, and then the copy cannot take a name that is still there.
        EXPECT_EQ(run.out, as_written(banner + ".viewer.jpg => viewer.jpg_old.jpg failed.\n"
                                               "viewer_fixed.jpg => viewer.jpg failed.\n"));
        EXPECT_EQ(snapshot(), (tree{{"viewer.jpg", file_entry(damaged)}, {"viewer_fixed.jpg", file_entry(repaired)}}));
        return;
    }
    EXPECT_EQ(run.out, as_written(banner + ".viewer_fixed.jpg => viewer.jpg failed.\n"
                                           "viewer.jpg_old.jpg => viewer.jpg failed.\n"));
    EXPECT_EQ(snapshot(), (tree{{"viewer.jpg", file_entry(damaged)},
                                {"viewer.jpg_old.jpg", file_entry(damaged)},
                                {"viewer_fixed.jpg", file_entry(repaired)}}));
    // What the README says to do once the viewer is closed.
    fs::rename("viewer_fixed.jpg", "viewer.jpg");
    tree expected;
    expect_repaired(expected, "viewer.jpg", damaged);
    EXPECT_EQ(snapshot(), expected);
}

// Where the manifest's UTF-8 code page is not honoured, the ANSI calls give
// names in the ANSI code page, converted with its best fit: a fullwidth
// reverse solidus (U+FF3C) arrives as "\\", a fullwidth full stop (U+FF0E)
// as ".", a fullwidth colon (U+FF1A) as ":". Such a listed name is a path, or
// a stream of another file, and must reach nothing. The test build lists as
// Windows does in code page 1252; Wine lists in UTF-8.
TEST(EndToEnd, OnWindowsANameThatArrivesAsAPathReachesNothing) {
    if (helpers_missing()) GTEST_SKIP() << no_helpers;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    fs::create_directories("run/inside");
    fs::create_directory("outside");
    write_file("outside.jpg", damaged);
    write_file("outside/below.jpg", damaged);
    write_file("run/inside/below.jpg", damaged);
    // Listed as "..\outside.jpg": the photo beside the folder the run is in.
    write_file("run/\uFF0E\uFF0E\uFF3Coutside.jpg", damaged);
    // Listed as "inside\below.jpg": a photo of the folder below, out of its turn.
    write_file("run/inside\uFF3Cbelow.jpg", damaged);
    // Listed as "inside:below.jpg", a stream of a file "inside".
    write_file("run/inside\uFF1Abelow.jpg", damaged);
    // Listed as "z\..\..\outside" (a fullwidth "z" too, so that Wine lists
    // it last): a folder beside the one the run is in.
    fs::create_directory("run/\uFF5A\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3Coutside");
    const tree before = snapshot();
    const run_result run = run_with_faults(folder.path() + "/run", "listed-in-code-page-1252");
    EXPECT_EQ(run.exit_status, 0);
    tree expected = before;
    expect_repaired(expected, "run/inside/below.jpg", damaged);
    EXPECT_EQ(snapshot(), expected);
    // Wine lists by the names in upper case, in UTF-16.
    EXPECT_EQ(run.out, as_written(banner + "."
                                           "Unable to open file, skipping inside:below.jpg\n"
                                           "Unable to open file, skipping inside\\below.jpg\n"
                                           "Unable to open file, skipping ..\\outside.jpg\n"
                                           "Unable to enter directory, skipping z\\..\\..\\outside\n"));
}

// Windows reaches a relative name only while its full path is shorter than
// MAX_PATH (260) characters; Wine reaches longer ones, and the test build
// refuses them as Windows does. In a folder deep enough, a photo's own name
// and that of its copy may fit while its backup's does not: it must then be
// passed over before anything is made, as one whose backup name is too long
// for the file system is. The photo's full path is 251, 252 or 253
// characters long, its backup's 8 more.
TEST(EndToEnd, OnWindowsAPhotoWhoseBackupPathIsTooLongIsLeftAsSaid) {
    if (helpers_missing()) GTEST_SKIP() << no_helpers;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    const run_result here = run_probe(folder.path(), {"full-path-length", "x"});
    ASSERT_EQ(here.exit_status, 0);
    // The folder's full path and the separator after it.
    const std::size_t folder_length = std::stoul(here.out) - 1;
    const std::size_t deep_length = 200;
    if (folder_length + 10 > deep_length) GTEST_SKIP() << "the scratch folder's own path is too long";
    const std::string deep(deep_length - folder_length - 1, 'd');
    fs::create_directory(deep);
    std::vector<std::string> names;
    for (const std::size_t full : {251, 252, 253}) {
        names.push_back(std::string(full - deep_length - 4, 'p') + ".jpg");
        write_file(deep + "/" + names.back(), damaged);
    }
    const tree before = snapshot();
    const run_result run = run_with_faults(folder.path() + "/" + deep, "paths-within-max-path");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + "." + "Unable to build backup name, skipping " + names[1] + "\n" +
                                  "Unable to build backup name, skipping " + names[2] + "\n"));
    tree expected = before;
    expect_repaired(expected, deep + "/" + names[0], damaged);
    EXPECT_EQ(snapshot(), expected);
}

// A copy that cannot be put in place is removed; a virus scanner that opens
// it the moment it is written makes the removal fail for a moment on
// Windows, as it does a move, and it is then made again. The copy's flush
// fails here, as when a card is pulled out, and the first removal after it
// is held up.
TEST(EndToEnd, OnWindowsACopyHeldForAMomentIsStillRemoved) {
    if (helpers_missing()) GTEST_SKIP() << no_helpers;
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("photo.jpg", damaged);
    const tree before = snapshot();
    const run_result run = run_with_faults(folder.path(), "flush-fails,held-for=1");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + "Unable to write file photo_fixed.jpg, skipping: photo.jpg\n"));
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
