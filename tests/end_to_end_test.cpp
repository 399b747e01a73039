// The real program, started as a user starts it, in generated folders: the
// exact bytes it writes, its exit status, and the exact folder it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "fixer.h"
#include "jpeg.h"
#include "run.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

TEST(EndToEnd, AFolderWithNothingToDoGetsOnlyTheBanner) {
    scratch_dir folder;
    fs::create_directories("empty/.hidden");
    write_file("notes.txt", junk(37) + fake_jfif());
    write_file("photo.jpeg", junk(37) + fake_jfif());
    write_file("sound.jpg", fake_jfif());
    const tree before = snapshot();
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner));
    EXPECT_EQ(snapshot(), before);
}

TEST(EndToEnd, ArgumentsAreIgnored) {
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("photo.jpg", damaged);
    const run_result run = run_fixer(folder.path(), {"--help", "-r", "other"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + "."));
    tree expected;
    expect_repaired(expected, "photo.jpg", damaged);
    EXPECT_EQ(snapshot(), expected);
}

TEST(EndToEnd, RealPhotosAreCutAtTheirHeaderAndStillDecode) {
    scratch_dir folder;
    fs::create_directories("2026/summer/beach");
    fs::create_directories(".thumbnails");
    tree expected;
    std::map<std::string, std::string> clean;  // each repaired name's image before the damage
    int seed = 0;
    for (const std::string dir : {"", "2026/", "2026/summer/", "2026/summer/beach/"}) {
        for (const std::size_t junk_length : {1, 37, 4096}) {
            const std::string image = real_jpeg(48 + seed, 32, static_cast<unsigned>(seed));
            const std::string name = dir + "damaged" + std::to_string(seed++) + ".jpg";
            write_file(name, junk(junk_length, static_cast<unsigned>(seed)) + image);
            expect_repaired(expected, name, read_file(name));
            clean[name] = image;
        }
        const std::string sound = real_jpeg(40, 40, static_cast<unsigned>(seed));
        write_file(dir + "sound.jpg", sound);
        expected[dir + "sound.jpg"] = file_entry(sound);
        const std::string camera = without_jfif_header(real_jpeg(40, 40, static_cast<unsigned>(seed++)));
        write_file(dir + "camera.jpg", camera);
        expected[dir + "camera.jpg"] = file_entry(camera);
    }
    const std::string hidden = junk(37) + real_jpeg(16, 16, 99);
    write_file(".thumbnails/damaged.jpg", hidden);
    for (const auto& [path, kind] : snapshot()) {
        if (kind == dir_entry()) expected[path] = kind;
    }
    expected[".thumbnails/damaged.jpg"] = file_entry(hidden);

    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + std::string(clean.size(), '.')));
    EXPECT_EQ(snapshot(), expected);
    for (const auto& [name, image] : clean) {
        EXPECT_EQ(decode_jpeg(read_file(name)), decode_jpeg(image)) << name;
    }
}

TEST(EndToEnd, ATakenBackupNameIsReportedAndNothingIsLost) {
    scratch_dir folder;
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    write_file("photo.jpg", damaged);
    write_file("photo.jpg_old.jpg", "an older backup");
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    // The older backup is a candidate too; it holds no header and is left alone.
    // Whichever comes first, its silence leaves the output the same.
    EXPECT_EQ(run.out, as_written(banner + ".photo.jpg => photo.jpg_old.jpg failed.\n"
                                           "photo_fixed.jpg => photo.jpg failed.\n"));
    EXPECT_EQ(snapshot(), (tree{{"photo.jpg", file_entry(damaged)},
                                {"photo_fixed.jpg", file_entry(image)},
                                {"photo.jpg_old.jpg", file_entry("an older backup")}}));
}

TEST(EndToEnd, SkippedFilesAreNamedOnALineEach) {
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("IMG_0001.JPG", damaged);
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + "Unable to find extension, skipping IMG_0001.JPG\n"));
    EXPECT_EQ(snapshot(), (tree{{"IMG_0001.JPG", file_entry(damaged)}}));
}

TEST(EndToEnd, ATakenCopyNameIsReportedAndNothingIsReplaced) {
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("photo.jpg", damaged);
    write_file("photo_fixed.jpg", fake_jfif(8));  // left by an earlier run; sound itself
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + "Unable to create file photo_fixed.jpg, skipping: photo.jpg\n"));
    EXPECT_EQ(snapshot(), (tree{{"photo.jpg", file_entry(damaged)}, {"photo_fixed.jpg", file_entry(fake_jfif(8))}}));
}

// A read-only view of a folder: a bind mount of it, made read-only, as a card
// with its lock switch set or a read-only share would be. Unlike permission
// bits, it binds root as well. Needs the right to mount; `refused` says why
// there is none.
class read_only_view {
  public:
    read_only_view(const std::string& folder, const std::string& view) : view_(view) {
        fs::create_directory(view);
        if (mount(folder.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            refused_ = std::string("cannot bind-mount a folder here (") + std::strerror(errno) +
                       "); a read-only mount needs root";
            return;
        }
        mounted_ = true;
        if (mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            refused_ = std::string("cannot make the bind mount read-only (") + std::strerror(errno) + ")";
        }
    }
    ~read_only_view() {
        if (mounted_) umount2(view_.c_str(), MNT_DETACH);
    }
    read_only_view(const read_only_view&) = delete;
    read_only_view& operator=(const read_only_view&) = delete;
    [[nodiscard]] const std::string& refused() const { return refused_; }

  private:
    std::string view_;
    std::string refused_;
    bool mounted_ = false;
};

// Nothing needs doing to a sound photo or to one without a JFIF header, so on
// a folder that cannot be written they pass silently; each damaged photo is
// told, as it cannot be repaired there.
TEST(EndToEnd, OnAFolderThatCannotBeWrittenOnlyTheDamagedPhotosAreTold) {
    scratch_dir folder;
    const std::string image = fake_jfif();
    fs::create_directories("photos/roll 2");
    write_file("photos/sound1.jpg", image);
    write_file("photos/sound2.jpg", fake_jfif(5000));  // longer than the first block read
    write_file("photos/camera.jpg", without_jfif_header(image));
    write_file("photos/tiny.jpg", "tiny");
    write_file("photos/damaged.jpg", junk(37) + image);
    write_file("photos/roll 2/sound3.jpg", image);
    write_file("photos/roll 2/damaged2.jpg", junk(5) + image);
    fs::current_path("photos");
    const std::vector<std::string> order = expected_walk_order();
    fs::current_path("..");
    const tree before = snapshot("photos");

    const read_only_view view("photos", "card");
    if (!view.refused().empty()) GTEST_SKIP() << view.refused();
    ASSERT_FALSE(std::ofstream("card/probe")) << "the view can still be written";

    std::string expected = banner;
    for (const std::string& path : order) {
        if (path.find("damaged") == std::string::npos) continue;
        const std::string name = fs::path(path).filename().string();
        expected += "Unable to create file " + name.substr(0, name.size() - 4) + "_fixed.jpg, skipping: " + name + "\n";
    }
    const run_result run = run_fixer(folder.path() + "/card");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(expected));
    EXPECT_EQ(snapshot("photos"), before);
}

// The modification time of each folder, by path.
std::map<std::string, timespec> folder_times(const std::vector<std::string>& folders) {
    std::map<std::string, timespec> times;
    for (const std::string& path : folders) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) times[path] = st.st_mtim;
    }
    return times;
}

// A folder of photos that need nothing is only read: it keeps its
// modification time, which backup and sync tools go by, even where a copy's
// name is taken or a backup name would be too long.
TEST(EndToEnd, FoldersOfSoundPhotosKeepTheirModificationTime) {
    scratch_dir folder;
    const std::string image = fake_jfif();
    fs::create_directories("album/day two");
    write_file("album/sound.jpg", image);
    write_file("album/camera.jpg", without_jfif_header(image));
    write_file("album/day two/sunset.jpg", image);
    write_file("album/day two/sunset_fixed.jpg", image);                   // the copy's name taken
    write_file("album/day two/" + std::string(246, 'n') + ".jpg", image);  // no room for a backup name
    const std::vector<std::string> folders = {".", "album", "album/day two"};
    // An hour back, so that any write to a folder would show.
    const timespec an_hour_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    for (const std::string& path : folders) ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), an_hour_ago, 0), 0) << path;
    const std::map<std::string, timespec> times = folder_times(folders);
    const tree before = snapshot();

    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner));
    EXPECT_EQ(snapshot(), before);
    const std::map<std::string, timespec> after = folder_times(folders);
    for (const std::string& path : folders) {
        SCOPED_TRACE(path);
        ASSERT_EQ(after.count(path), 1U);
        EXPECT_EQ(after.at(path).tv_sec, times.at(path).tv_sec);
        EXPECT_EQ(after.at(path).tv_nsec, times.at(path).tv_nsec);
    }
}

// The file-size limit makes the big copy's write fail; with SIGXFSZ ignored
// the program sees the failure instead of being ended by it.
TEST(EndToEnd, AFailedWriteIsReportedAndTheFileKeptWhole) {
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif(std::size_t{64} * 1024);
    write_file("photo.jpg", damaged);
    run_options options;
    options.before_start = [] {
        const rlimit file_size{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &file_size);
        std::signal(SIGXFSZ, SIG_IGN);
    };
    const run_result run = run_program(fixer_command(), folder.path(), options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + "Unable to write file photo_fixed.jpg, skipping: photo.jpg\n"));
    EXPECT_EQ(snapshot(), (tree{{"photo.jpg", file_entry(damaged)}}));
}

// Each listing is read whole before any of it is handled, so the files that
// the run itself creates are never repaired again in the same run.
TEST(EndToEnd, EachFileOfABigFolderIsRepairedOnce) {
    scratch_dir folder;
    const int count = 600;
    tree expected;
    for (int i = 0; i < count; ++i) {
        const std::string name = "IMG_" + std::to_string(10000 + i) + ".jpg";
        const std::string damaged = junk(1 + static_cast<std::size_t>(i % 50)) + fake_jfif();
        write_file(name, damaged);
        expect_repaired(expected, name, damaged);
    }
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + std::string(count, '.')));
    EXPECT_EQ(snapshot(), expected);
}

// A link to a folder: on POSIX a symbolic link is never followed; Windows
// reports a directory link or junction with the directory bit, and the walk
// enters it like any folder.
// Where the file system has no links (exFAT), none can be made, and the
// folder is walked once.
TEST(EndToEnd, ALinkToAFolderIsEnteredOnlyOnWindows) {
    scratch_dir folder;
    fs::create_directory("real");
    const std::string damaged = junk(37) + fake_jfif();
    write_file("real/photo.jpg", damaged);
    std::error_code refused;
    fs::create_directory_symlink("real", "a_link", refused);
    ASSERT_EQ(!refused, scratch_file_system().symbolic_links) << refused.message();
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    tree expected{{"real", dir_entry()}};
    if (!refused) expected["a_link"] = link_entry("real");
    expect_repaired(expected, "real/photo.jpg", damaged);
    if (!fixer_is_windows || refused) {
        EXPECT_EQ(run.out, as_written(banner + "."));
    } else {
        // Through the link first: then "real" lists the backup made that way,
        // which is a candidate of its own, damaged as it is.
        EXPECT_EQ(run.out, as_written(banner + ".."));
        expect_repaired(expected, "real/photo.jpg_old.jpg", damaged);
    }
    EXPECT_EQ(snapshot(), expected);
}

// Windows takes "CON" and "NUL", with any extension, for devices; reading the
// console would wait for the user, so such a file is refused, not read.
TEST(EndToEnd, DeviceNamesAreNeverReadOnWindows) {
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("CON.jpg", damaged);
    write_file("nul.jpg", damaged);
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    tree expected{{"CON.jpg", file_entry(damaged)}, {"nul.jpg", file_entry(damaged)}};
    if (fixer_is_windows) {
        EXPECT_EQ(run.out, as_written(banner + "Unable to open file, skipping CON.jpg\n"
                                               "Unable to open file, skipping nul.jpg\n"));
    } else {
        EXPECT_EQ(run.out, as_written(banner + ".."));
        expect_repaired(expected, "CON.jpg", damaged);
        expect_repaired(expected, "nul.jpg", damaged);
    }
    EXPECT_EQ(snapshot(), expected);
}

// The permission bits of `name`.
mode_t mode_of(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) throw std::runtime_error("cannot look at " + name);
    return st.st_mode & 07777;
}

// The repaired copy gets the damaged file's permission bits (less the umask)
// and the backup keeps them. Where the file system keeps none (exFAT, NTFS
// through ntfs-3g), every file shows the bits that the mount gives them all.
TEST(EndToEnd, TheRepairedFileGetsTheDamagedFilesPermissions) {
    if (fixer_is_windows) {
        GTEST_SKIP() << "Windows carries no permission bits from file to file: its copy gets the "
                        "folder's inherited rights, which Wine shows as bits of its own choosing";
    }
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    write_file("private.jpg", damaged);
    write_file("shared.jpg", damaged);
    chmod("private.jpg", 0600);
    chmod("shared.jpg", 0664);
    const mode_t all_given = mode_of("private.jpg");
    ASSERT_EQ(all_given == 0600, scratch_file_system().permission_bits) << std::oct << all_given;
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + ".."));
    const mode_t mask = umask(022);
    umask(mask);
    const std::map<std::string, mode_t> expected = scratch_file_system().permission_bits
                                                       ? std::map<std::string, mode_t>{{"private.jpg", 0600 & ~mask},
                                                                                       {"private.jpg_old.jpg", 0600},
                                                                                       {"shared.jpg", 0664 & ~mask},
                                                                                       {"shared.jpg_old.jpg", 0664}}
                                                       : std::map<std::string, mode_t>{
                                                             {"private.jpg", all_given},
                                                             {"private.jpg_old.jpg", all_given},
                                                             {"shared.jpg", all_given},
                                                             {"shared.jpg_old.jpg", all_given}};
    for (const auto& [name, mode] : expected)
        EXPECT_EQ(mode_of(name), mode) << name << " " << std::oct << mode_of(name);
}

// Where the program sees two names that differ only in case as one (Windows,
// Wine, exFAT), a file named like one of the new names in another case takes
// that name. Elsewhere it is another file, and the repair goes ahead.
TEST(EndToEnd, ANewNameTakenInAnotherCaseIsReportedWhereCaseIsFolded) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    struct row {
        const char* taken;
        const char* said_when_folded;  // for photo.jpg
        bool copy_left;                // the repaired copy stays beside the untouched file
    } const rows[] = {
        // The copy cannot be created, and nothing is touched.
        {"PHOTO_FIXED.JPG", "Unable to create file photo_fixed.jpg, skipping: photo.jpg\n", false},
        // Both moves are refused, as for a backup name taken in the same case,
        // and nothing is lost.
        {"PHOTO.JPG_OLD.JPG", ".photo.jpg => photo.jpg_old.jpg failed.\nphoto_fixed.jpg => photo.jpg failed.\n", true},
    };
    const bool folded = program_folds_case();
    for (const row& r : rows) {
        SCOPED_TRACE(r.taken);
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        write_file(r.taken, "an older one");
        tree expected = snapshot();
        std::string out = banner;
        for (const std::string& path : expected_walk_order()) {
            if (path == r.taken) out += "Unable to find extension, skipping " + path + "\n";
            if (path == "photo.jpg") out += folded ? r.said_when_folded : ".";
        }
        if (!folded) expect_repaired(expected, "photo.jpg", damaged);
        if (folded && r.copy_left) expected["photo_fixed.jpg"] = file_entry(image);
        const run_result run = run_fixer(folder.path());
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, as_written(out));
        EXPECT_EQ(snapshot(), expected);
    }
}

// How many backups the folders below the current one hold.
int backups_made() {
    int count = 0;
    std::error_code error;  // entries come and go while the program runs
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(".", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "_old.jpg") == 0) ++count;
    }
    return count;
}

// Ctrl-C in the middle of a run: the file at hand is finished first, what was
// done is on the output, and then the stop ends the run as a stop.
//
// The stop must come while the run is under way however busy the machine is.
// The output goes to a pipe of one page that is read only once the stop has
// been sent, so the program waits on the pipe as soon as it has written two
// pages: each folder writes less than two pages, so a folder's repairs come
// first whatever the listing order, and three folders write more than two
// pages, so the last folder is never reached before the stop.
TEST(EndToEnd, AStopEndsTheRunOnlyBetweenTwoFiles) {
    constexpr int page = 4096;
    scratch_dir folder;
    std::map<std::string, std::string> damaged;  // by path
    std::map<std::string, std::string> said;     // what the program writes for each file
    for (int dir = 0; dir < 4; ++dir) {
        const std::string at = "d" + std::to_string(dir) + "/";
        fs::create_directory(at);
        for (int i = 0; i < 100; ++i) {
            const std::string path = at + "p" + std::to_string(i) + ".jpg";
            damaged[path] = junk(1 + static_cast<std::size_t>(i), static_cast<unsigned>(i)) + fake_jfif(8192);
            write_file(path, damaged[path]);
            said[path] = ".";
        }
        // Not the exact extension: a line of output each.
        for (int i = 0; i < 50; ++i) {
            const std::string path = at + "SCAN_" + std::to_string(i) + "_WITHOUT_AN_EXACT_EXTENSION.JPG";
            write_file(path, junk(37) + fake_jfif());
            said[path] = as_written("Unable to find extension, skipping " + path.substr(at.size()) + "\n");
        }
    }
    std::string all_said;  // the whole run's output after the banner, were it not stopped
    std::map<std::string, std::size_t> said_by_folder;
    for (const std::string& path : expected_walk_order()) {
        all_said += said[path];
        said_by_folder[path.substr(0, 2)] += said[path].size();
    }
    for (const auto& [dir, size] : said_by_folder) {
        ASSERT_LT(size, std::size_t{2} * page) << dir;
        ASSERT_GT(3 * size, std::size_t{2} * page + as_written(banner).size()) << dir;
    }

    spawn_options options;
    options.dir = folder.path();
    options.pipe_capacity = page;
    child_process run(fixer_command(), options);
    // A bound on the wait keeps a program that never starts repairing from
    // hanging the test.
    for (int waited = 0; backups_made() < 3 && waited < 60000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.send(SIGINT);
    const int status = run.finish();
    if (fixer_is_windows) {
        // Windows ends a stopped program with STATUS_CONTROL_C_EXIT; Wine
        // passes on its low byte.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (0xC000013A & 0xFF)) << describe_status(status);
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << describe_status(status);
    }

    const std::string banner_written = as_written(banner);
    ASSERT_EQ(run.output().substr(0, banner_written.size()), banner_written);
    const std::string after_banner = run.output().substr(banner_written.size());
    EXPECT_EQ(after_banner, all_said.substr(0, after_banner.size()));
    std::size_t dots = 0;  // the repairs the output reports
    std::size_t reported = 0;
    for (const std::string& path : expected_walk_order()) {
        reported += said[path].size();
        if (reported > after_banner.size()) break;
        if (said[path] == ".") ++dots;
    }
    EXPECT_LT(dots, damaged.size()) << "the stop came too late to stop anything";

    tree expected;
    for (const auto& [path, kind] : snapshot()) {
        if (kind == dir_entry() || path.find("/SCAN_") != std::string::npos) expected[path] = kind;
    }
    std::size_t repaired = 0;
    for (const auto& [path, bytes] : damaged) {
        if (fs::exists(path + "_old.jpg")) {
            expect_repaired(expected, path, bytes);
            ++repaired;
        } else {
            expected[path] = file_entry(bytes);
        }
    }
    EXPECT_EQ(snapshot(), expected) << "a file was left half done";
    EXPECT_EQ(repaired, dots) << "every repair is reported before the run ends";
}

// The command that starts the program under test with Wine's trace of every
// call it makes to the system written to `trace_path`.
std::vector<std::string> fixer_command_traced(const std::string& trace_path) {
    std::vector<std::string> command = {"sh", "-c", R"(exec env WINEDEBUG=+relay "$@" 2>"$0")", trace_path};
    for (const std::string& word : fixer_command()) command.push_back(word);
    return command;
}

// From Wine's trace: what the program did with the console's output code
// page, on the thread that set it to UTF-8, in order. "get N" for a read that
// gave N, "set N", "write" for writes to the console (several in a row as one),
// and "exit" for the end.
std::vector<std::string> code_page_steps(const std::string& trace_path) {
    std::vector<std::string> lines;
    std::ifstream in(trace_path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string thread;
    for (const std::string& line : lines) {
        if (line.find(":Call KERNEL32.SetConsoleOutputCP(0000fde9)") != std::string::npos) {
            thread = line.substr(0, line.find(':'));
            break;
        }
    }
    std::vector<std::string> steps;
    if (thread.empty()) return steps;
    const auto add = [&](const std::string& step) {
        if (steps.empty() || steps.back() != step || step != "write") steps.push_back(step);
    };
    const std::string get_result = thread + ":Ret  KERNEL32.GetConsoleOutputCP() retval=";
    const std::string set_call = thread + ":Call KERNEL32.SetConsoleOutputCP(";
    for (const std::string& line : lines) {
        if (line.rfind(get_result, 0) == 0) {
            add("get " + line.substr(get_result.size(), 8));
        } else if (line.rfind(set_call, 0) == 0) {
            add("set " + line.substr(set_call.size(), 8));
        } else if (line.rfind(thread + ":Call KERNEL32.WriteConsole", 0) == 0) {
            add("write");
        } else if (line.rfind(thread + ":Call KERNEL32.ExitProcess(", 0) == 0) {
            add("exit");
        }
    }
    return steps;
}

// What the program must do on a console whose code page was `before`: UTF-8
// for all it writes, and the old code page back before it ends.
std::vector<std::string> code_page_kept(const std::string& before) {
    return {"get " + before, "set 0000fde9", "write", "set " + before, "exit"};
}

// A Windows console shows bytes in its output code page; the names are UTF-8,
// so the console shows UTF-8 while the program runs, and is left as it was.
TEST(EndToEnd, OnAConsoleTheCodePageIsUTF8ForTheRunAndThenPutBack) {
    if (!fixer_is_windows) {
        GTEST_SKIP() << "a terminal on Linux has no code page: the bytes go out as they are";
    }
    if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
    scratch_dir folder;
    fs::create_directory("photos");
    write_file("photos/写真.jpg", junk(37) + fake_jfif());
    write_file("photos/休暇.JPG", junk(37) + fake_jfif());
    const std::string trace = folder.path() + "/trace";
    run_options options;
    options.on_terminal = true;
    const run_result run = run_program(fixer_command_traced(trace), folder.path() + "/photos", options);
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<std::string> steps = code_page_steps(trace);
    ASSERT_FALSE(steps.empty()) << "the console's code page was never set to UTF-8";
    EXPECT_NE(steps.front(), "get 0000fde9") << "the console must not start in UTF-8 for this to show anything";
    EXPECT_EQ(steps, code_page_kept(steps.front().substr(4)));
    EXPECT_TRUE(fs::exists("photos/写真.jpg_old.jpg"));
}

// The same after Ctrl-C, which ends the run between two files.
TEST(EndToEnd, OnAConsoleTheCodePageIsPutBackAfterAStop) {
    if (!fixer_is_windows) {
        GTEST_SKIP() << "a terminal on Linux has no code page: the bytes go out as they are";
    }
    if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
    scratch_dir folder;
    for (int dir = 0; dir < 2; ++dir) {
        fs::create_directories("photos/d" + std::to_string(dir));
        for (int i = 0; i < 40; ++i) {
            write_file("photos/d" + std::to_string(dir) + "/写真" + std::to_string(i) + ".jpg",
                       junk(1 + static_cast<std::size_t>(i)) + fake_jfif(8192));
        }
    }
    spawn_options options;
    options.dir = folder.path() + "/photos";
    options.out = output_kind::terminal;
    const std::string trace = folder.path() + "/trace";
    child_process run(fixer_command_traced(trace), options);
    for (int waited = 0; backups_made() < 3 && waited < 60000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.send(SIGINT);
    const int status = run.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (0xC000013A & 0xFF)) << describe_status(status);
    EXPECT_LT(backups_made(), 80) << "the stop came too late to stop anything";
    const std::vector<std::string> steps = code_page_steps(trace);
    ASSERT_FALSE(steps.empty()) << "the console's code page was never set to UTF-8";
    EXPECT_EQ(steps, code_page_kept(steps.front().substr(4)));
}

// How many files the walk meets before `name`.
int listed_before(const std::string& name) {
    const std::vector<std::string> order = expected_walk_order();
    return static_cast<int>(std::find(order.begin(), order.end(), name) - order.begin());
}

// A file-size limit ends the program with SIGXFSZ when it writes the big
// copy. Output still held in a buffer then is lost, so what arrives is exactly
// what had been shown by that moment: a dot for each file repaired before.
TEST(EndToEnd, OnATerminalEachDotShowsAtOnce) {
    if (fixer_is_windows) {
        GTEST_SKIP() << "Wine puts a console process of its own between the program and a "
                        "terminal: it adds escape codes, and what the program wrote before it was "
                        "ended need not reach the terminal";
    }
    if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
    scratch_dir folder;
    const std::string small = junk(37) + fake_jfif(16);
    // Listing order is the file system's own: some list in the order of
    // making, some the other way round, some by a hash of the name. Small
    // files before and after the big one, until some come first.
    write_file("small_a.jpg", small);
    write_file("small_b.jpg", small);
    write_file("z_big.jpg", junk(37) + fake_jfif(std::size_t{64} * 1024));
    for (int i = 0; listed_before("z_big.jpg") < 2 && i < 64; ++i) {
        write_file("small" + std::to_string(i) + ".jpg", small);
    }
    const int repaired_first = listed_before("z_big.jpg");
    ASSERT_GE(repaired_first, 2) << "no small file is listed before the big one";

    run_options options;
    options.on_terminal = true;
    options.before_start = [] {
        const rlimit file_size{4096, 4096};
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_FSIZE, &file_size);
        setrlimit(RLIMIT_CORE, &no_core);
        std::signal(SIGXFSZ, SIG_DFL);
    };
    const run_result run = run_program(fixer_command(), folder.path(), options);
    EXPECT_EQ(run.exit_status, -1) << "the limit must have ended the run";
    EXPECT_EQ(run.out, as_written(banner + std::string(static_cast<std::size_t>(repaired_first), '.')));
}

// The outcome of each file in the bundled sample, by its path there.
enum class sample_kind { damaged, left_alone, no_exact_extension };

const std::map<std::string, sample_kind> sample_files = {
    {"holiday/beach.jpg", sample_kind::damaged},
    {"holiday/day two/sunset.jpg", sample_kind::damaged},
    {"holiday/hotel.jpg", sample_kind::left_alone},
    {"camera/IMG_0001.jpg", sample_kind::left_alone},  // no JFIF header at all
    {"camera/IMG_0002.jpg", sample_kind::damaged},
    {".cache/thumb.jpg", sample_kind::left_alone},  // damaged, but in a dot folder
    {"scans/RECEIPT.JPG", sample_kind::no_exact_extension},
    {"notes.txt", sample_kind::left_alone},
};

TEST(EndToEnd, TheBundledSampleTwice) {
    scratch_dir folder;
    fs::copy(SAMPLE_DIR, folder.path(), fs::copy_options::recursive);
    const tree original = snapshot();
    const std::vector<std::string> order = expected_walk_order();

    std::string first_output = banner;
    std::string second_output = banner;
    tree after_first = original;
    tree after_second = original;
    for (const std::string& path : order) {
        const std::string bytes = read_file(path);
        switch (sample_files.at(path)) {
        case sample_kind::damaged:
            first_output += ".";
            expect_repaired(after_first, path, bytes);
            // The second run repairs the first run's backup in its turn, and
            // the repaired file itself is sound.
            second_output += ".";
            expect_repaired(after_second, path, bytes);
            expect_repaired(after_second, path + "_old.jpg", bytes);
            break;
        case sample_kind::no_exact_extension: {
            const std::string name = fs::path(path).filename().string();
            first_output += "Unable to find extension, skipping " + name + "\n";
            second_output += "Unable to find extension, skipping " + name + "\n";
            break;
        }
        case sample_kind::left_alone:
            break;
        }
    }
    ASSERT_EQ(order.size() + 1, sample_files.size()) << "every file in the sample has an entry";

    const run_result first = run_fixer(folder.path());
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(first.out, as_written(first_output));
    EXPECT_EQ(snapshot(), after_first);
    for (const auto& [path, kind] : sample_files) {
        if (kind == sample_kind::damaged) {
            EXPECT_NO_THROW(decode_jpeg(read_file(path))) << path;
        }
    }

    const run_result second = run_fixer(folder.path());
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(second.out, as_written(second_output));
    EXPECT_EQ(snapshot(), after_second);
}

}  // namespace
