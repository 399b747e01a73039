// The real program, started as a user starts it, in generated folders: the
// exact bytes it writes, its exit status, and the exact folder it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <dirent.h>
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

// Camera and editor photos that begin as a JPEG without a JFIF header, each
// holding one in its thumbnail, are left as they are; junk ahead of one is cut
// at the first header, as any damaged file is.
TEST(EndToEnd, PhotosThatBeginAsAJpegAreLeftWhole) {
    scratch_dir folder;
    const std::string photo = real_jpeg(200, 150, 1);
    tree expected;
    int number = 0;
    for (const jpeg_start& start : jpeg_starts(photo, real_jpeg(16, 12, 2))) {
        const std::string name = "start" + std::to_string(number++);
        write_file(name + ".jpg", start.bytes);
        expected[name + ".jpg"] = file_entry(start.bytes);
        write_file(name + "_after_junk.jpg", junk(19) + start.bytes);
        expect_repaired(expected, name + "_after_junk.jpg", junk(19) + start.bytes);
    }
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + std::string(static_cast<std::size_t>(number), '.')));
    EXPECT_EQ(snapshot(), expected);
    for (int n = 0; n < number; ++n) {
        EXPECT_EQ(decode_jpeg(read_file("start" + std::to_string(n) + ".jpg")), decode_jpeg(photo));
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

// More damaged photos in one folder than a batch holds, between them photos
// that get a message before their copy is made and sound ones, and a folder
// below: every dot and message comes in the files' order, batch or not.
TEST(EndToEnd, AFolderOfManyBatchesSaysEverythingInTheFilesOrder) {
    scratch_dir folder;
    fs::create_directory("sub");
    const std::string image = fake_jfif(40);
    std::map<std::string, std::string> said;  // by path, what the run says about it
    tree expected = {{"sub", dir_entry()}};
    for (int i = 0; i < 150; ++i) {
        const std::string number = std::to_string(1000 + i);
        const std::string name = (i % 50 == 49 ? "sub/p" : "p") + number + ".jpg";
        const std::string damaged = junk(5 + static_cast<std::size_t>(i)) + image;
        if (i % 10 == 3) {
            // Its copy's name is taken by a sound photo, which is itself a candidate.
            const std::string copy = "p" + number + "_fixed.jpg";
            write_file(name, damaged);
            write_file(copy, image);
            said[name] = "Unable to create file " + copy + ", skipping: p" + number + ".jpg\n";
            expected[name] = file_entry(damaged);
            expected[copy] = file_entry(image);
        } else if (i % 10 == 6) {
            write_file(name, image);
            expected[name] = file_entry(image);
        } else if (i % 10 == 8) {
            const std::string upper = "P" + number + ".JPG";  // no exact ".jpg"
            write_file(upper, damaged);
            said[upper] = "Unable to find extension, skipping " + upper + "\n";
            expected[upper] = file_entry(damaged);
        } else {
            write_file(name, damaged);
            said[name] = ".";
            expect_repaired(expected, name, damaged);
        }
    }
    std::string out = banner;
    for (const std::string& path : expected_walk_order()) out += said[path];

    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(out));
    EXPECT_EQ(snapshot(), expected);
}

// Pairs of damaged photos where one's copy is to be named as the other's
// backup: "qN.jpg_old.jpg" is copied to "qN_fixed.jpg_old.jpg", the backup
// name of "qN_fixed.jpg". Met after it, its copy's name is taken, and it
// must say so as it would alone, even in the same batch, where the backup
// is not yet made when its copy would be.
TEST(EndToEnd, ACopyNamedAsAnEarlierFilesBackupIsReportedAsAlone) {
    scratch_dir folder;
    const std::string image = fake_jfif(40);
    std::map<std::string, std::string> said;
    tree expected;
    for (int n = 0; n < 12; ++n) {
        const std::string first = "q" + std::to_string(n) + "_fixed.jpg";
        const std::string second = "q" + std::to_string(n) + ".jpg_old.jpg";
        // Made in both orders, so that a listing in the order of making, or
        // its reverse, has pairs of each.
        if (n % 2 == 0) write_file(second, junk(7) + image);
        write_file(first, junk(9) + image);
        if (n % 2 == 1) write_file(second, junk(7) + image);
    }
    const std::vector<std::string> order = expected_walk_order();
    int backup_first = 0;
    for (int n = 0; n < 12; ++n) {
        const std::string first = "q" + std::to_string(n) + "_fixed.jpg";
        const std::string second = "q" + std::to_string(n) + ".jpg_old.jpg";
        if (std::find(order.begin(), order.end(), first) < std::find(order.begin(), order.end(), second)) {
            ++backup_first;
            said[first] = ".";
            expect_repaired(expected, first, junk(9) + image);
            said[second] = "Unable to create file " + first + "_old.jpg, skipping: " + second + "\n";
            expected[second] = file_entry(junk(7) + image);
        } else {
            // The backup's repair frees the name before the other needs it.
            said[second] = ".";
            said[first] = ".";
            expect_repaired(expected, second, junk(7) + image);
            expect_repaired(expected, first, junk(9) + image);
        }
    }
    std::string out = banner;
    for (const std::string& path : order) out += said[path];
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(out));
    EXPECT_EQ(snapshot(), expected);
    // Windows and ntfs-3g list a folder by name, which puts "qN.jpg_old.jpg" first.
    if (backup_first == 0) GTEST_SKIP() << "every pair was listed with its backup-named file first";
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

// A file-size limit set for the program alone, with SIGXFSZ at its default
// action as a shell leaves it: the big copy's write fails instead of ending
// the run, its partial copy is removed, and the small photo is still repaired.
TEST(EndToEnd, AFailedWriteIsReportedAndTheFileKeptWhole) {
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif(std::size_t{64} * 1024);
    const std::string small = junk(37) + fake_jfif(16);
    write_file("photo.jpg", damaged);
    write_file("small.jpg", small);
    const std::vector<std::string> order = expected_walk_order();
    run_options options;
    options.before_start = [] {
        const rlimit file_size{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &file_size);
        // Windows has no such limit and so nothing that holds the signal off:
        // under Wine it is Wine's to take, and Wine ends on it. Ignored as a
        // POSIX program would ignore it, the limit fails the write there too.
        std::signal(SIGXFSZ, fixer_is_windows ? SIG_IGN : SIG_DFL);
    };
    const run_result run = run_program(fixer_command(), folder.path(), options);
    EXPECT_EQ(run.exit_status, 0);
    const std::map<std::string, std::string> said = {
        {"photo.jpg", "Unable to write file photo_fixed.jpg, skipping: photo.jpg\n"}, {"small.jpg", "."}};
    std::string out = banner;
    for (const std::string& path : order) out += said.at(path);
    EXPECT_EQ(run.out, as_written(out));
    tree expected = {{"photo.jpg", file_entry(damaged)}};
    expect_repaired(expected, "small.jpg", small);
    EXPECT_EQ(snapshot(), expected);
}

// A low limit on open files (ulimit -n) leaves a batch fewer copies to hold
// open at once, so that every photo can still be read and its copy made;
// and so do descriptors that the program was started with, which a parent
// that does not close its own passes on.
TEST(EndToEnd, ALowLimitOnOpenFilesStillRepairsEveryPhoto) {
    if (fixer_is_windows) GTEST_SKIP() << "Windows has no such limit, and Wine cannot start under one this low";
    struct limit_case {
        const char* what;
        rlim_t limit;
        int inherited;  // open on /dev/null at the start, beyond the standard three
    } const cases[] = {
        {"a limit of 20", 20, 0},
        {"a limit of 150, with 120 open at the start", 150, 120},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir folder;
        const int count = 100;
        tree expected;
        for (int i = 0; i < count; ++i) {
            const std::string name = "p" + std::to_string(i) + ".jpg";
            const std::string damaged = junk(1 + static_cast<std::size_t>(i)) + fake_jfif();
            write_file(name, damaged);
            expect_repaired(expected, name, damaged);
        }
        run_options options;
        options.before_start = [c] {
            const rlimit open_files{c.limit, c.limit};
            setrlimit(RLIMIT_NOFILE, &open_files);
        };
        // The runner closes what it has open before it starts the program, so
        // a shell opens those descriptors and then becomes the program.
        std::vector<std::string> command = fixer_command();
        if (c.inherited > 0) {
            const std::string opens = "for fd in $(seq 10 " + std::to_string(9 + c.inherited) +
                                      R"(); do eval "exec $fd</dev/null"; done && exec "$@")";
            command.insert(command.begin(), {"bash", "-c", opens, "bash"});
        }
        const run_result run = run_program(command, folder.path(), options);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, as_written(banner + std::string(count, '.')));
        EXPECT_EQ(snapshot(), expected);
    }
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

// The files of the folder open as `dir`, by name, with their bytes; folders
// are listed with no bytes.
std::map<std::string, std::string> files_in(int dir) {
    std::map<std::string, std::string> found;
    DIR* listing = fdopendir(dup(dir));
    if (listing == nullptr) throw std::runtime_error("cannot list a deep folder");
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("cannot look");
        std::string bytes;
        if (!S_ISDIR(st.st_mode)) {
            const int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
            bytes.resize(static_cast<std::size_t>(st.st_size));
            const bool read_whole = fd >= 0 && read(fd, bytes.data(), bytes.size()) == st.st_size;
            if (fd >= 0) close(fd);
            if (!read_whole) throw std::runtime_error("cannot read " + name);
        }
        found[name] = bytes;
    }
    closedir(listing);
    return found;
}

// A chain of folders far too deep for any path to name: each level "d" is made
// and entered relative to the one above, so nothing grows with the depth.
// The levels are numbered from 0 (the folder itself); `photo(level)` gives the
// bytes of the "a.jpg" to put there, or "" for none.
class deep_chain {
  public:
    deep_chain(int depth, const std::function<std::string(int)>& photo) {
        int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < depth && dir >= 0; ++level) {
            const std::string bytes = photo(level);
            if (!bytes.empty()) {
                const int fd = openat(dir, "a.jpg", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
                if (fd >= 0) close(fd);
                if (!written) throw std::runtime_error("cannot write a deep photo");
            }
            const int below = level + 1 < depth && mkdirat(dir, "d", 0755) == 0
                                  ? openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : -2;
            close(dir);
            dir = below;
            if (dir == -1) throw std::runtime_error("cannot make a deep folder");
        }
    }
    // Removed from the bottom up, which no path-based removal could do.
    ~deep_chain() {
        try {
            remove_chain();
        } catch (const std::exception&) {
            // What cannot be listed is left to the scratch folder's own removal.
        }
    }
    deep_chain(const deep_chain&) = delete;
    deep_chain& operator=(const deep_chain&) = delete;

  private:
    static void remove_chain() {
        int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int depth = 0;
        for (int below = -1; dir >= 0 && (below = openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;) {
            close(dir);
            dir = below;
            ++depth;
        }
        for (; dir >= 0 && depth >= 0; --depth) {
            for (const auto& [name, bytes] : files_in(dir)) {
                if (name != "d") unlinkat(dir, name.c_str(), 0);
            }
            const int above = depth > 0 ? openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            close(dir);
            dir = above;
            if (dir >= 0) unlinkat(dir, "d", AT_REMOVEDIR);
        }
        if (dir >= 0) close(dir);
    }
};

// The files of every level of the chain of "d" folders below the current
// folder, from the top down.
std::vector<std::map<std::string, std::string>> chain_levels() {
    std::vector<std::map<std::string, std::string>> all;
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir >= 0) {
        all.push_back(files_in(dir));
        const int below = all.back().count("d") != 0 ? openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(dir);
        dir = below;
    }
    return all;
}

// The walk keeps its open folders on the heap, so a chain of folders many
// times deeper than the program's stack could hold as calls is walked to its
// bottom, and the output, held in a buffer to the end, is all there.
TEST(EndToEnd, AChainOfFoldersDeeperThanTheStackIsWalkedWhole) {
    if (fixer_is_windows) {
        GTEST_SKIP() << "Windows bounds the depth by the length of the current folder's path (260 characters)";
    }
    scratch_dir folder;
    constexpr int depth = 2000;
    const std::string image = fake_jfif(16);
    const std::string damaged = junk(37) + image;
    // One photo every 500 levels, the first already more than twice as deep
    // as a walk by calls could reach with the stack below (about 200 levels).
    // Deeper chains cost FUSE file systems, which resolve every path from the
    // root, minutes.
    const auto has_photo = [](int level) { return level % 500 == 499; };
    const deep_chain chain(depth, [&](int level) { return has_photo(level) ? damaged : ""; });
    run_options options;
    options.before_start = [] {
        rlimit stack;
        getrlimit(RLIMIT_STACK, &stack);
        stack.rlim_cur = rlim_t{32} * 1024;
        setrlimit(RLIMIT_STACK, &stack);
    };
    const run_result run = run_program(fixer_command(), folder.path(), options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, banner + std::string(depth / 500, '.'));
    const auto levels = chain_levels();
    ASSERT_EQ(levels.size(), std::size_t{depth});
    for (int level = 0; level < depth; ++level) {
        std::map<std::string, std::string> expected;
        if (level + 1 < depth) expected["d"] = "";
        if (has_photo(level)) {
            expected["a.jpg"] = image;
            expected["a.jpg_old.jpg"] = damaged;
        }
        ASSERT_EQ(levels[static_cast<std::size_t>(level)], expected) << "level " << level;
    }
}

// A link to a folder: on POSIX a symbolic link is never followed; Windows
// reports a directory link or junction with the directory bit, and the walk
// enters it like any folder, but only once: met first, it is walked, and the
// folder it leads to is then passed over as one entered already.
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
        // Windows lists "a_link" first.
        EXPECT_EQ(run.out, as_written(banner + ".Unable to enter directory, skipping real\n"));
    }
    EXPECT_EQ(snapshot(), expected);
}

// A link that leads back up to a folder the walk is in: under Wine a
// symbolic link to a folder is a junction, which is entered where it leads
// somewhere new, and passed over here; on POSIX it is never followed.
TEST(EndToEnd, ALinkBackUpIsNeverWalkedRound) {
    scratch_dir folder;
    fs::create_directory("top");
    const std::string damaged = junk(37) + fake_jfif();
    write_file("top/photo.jpg", damaged);
    std::error_code refused;
    fs::create_directory_symlink("..", "top/loop", refused);
    ASSERT_EQ(!refused, scratch_file_system().symbolic_links) << refused.message();
    if (refused) GTEST_SKIP() << "no symbolic links on this file system";
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    tree expected{{"top", dir_entry()}, {"top/loop", link_entry("..")}};
    expect_repaired(expected, "top/photo.jpg", damaged);
    // Windows lists "loop" before "photo.jpg".
    EXPECT_EQ(run.out, as_written(banner + (fixer_is_windows ? "Unable to enter directory, skipping loop\n." : ".")));
    EXPECT_EQ(snapshot(), expected);
}

// A folder mounted again inside itself (a bind mount) is a second way into
// the same folder on any system: it is passed over, and nothing in the
// folder is walked twice, its backups repaired again.
TEST(EndToEnd, AFolderMountedInsideItselfIsWalkedOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may make a bind mount";
    scratch_dir folder;
    fs::create_directories("top/again");
    const std::string damaged = junk(37) + fake_jfif();
    tree expected{{"top", dir_entry()}, {"top/again", dir_entry()}};
    for (const char* photo : {"top/a.jpg", "top/m.jpg", "top/z.jpg"}) {
        write_file(photo, damaged);
        expect_repaired(expected, photo, damaged);
    }
    // Hidden by the mount, it stands where the walk meets "again".
    write_file("top/again/mark.jpg", damaged);
    const std::vector<std::string> order = expected_walk_order();
    const std::string top = folder.path() + "/top";
    ASSERT_EQ(mount(top.c_str(), (top + "/again").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const run_result run = run_fixer(folder.path());
    ASSERT_EQ(umount2((top + "/again").c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_EQ(run.exit_status, 0);
    std::string out = banner;
    for (const std::string& path : order)
        out += path == "top/again/mark.jpg" ? "Unable to enter directory, skipping again\n" : ".";
    EXPECT_EQ(run.out, as_written(out));
    expected["top/again/mark.jpg"] = file_entry(damaged);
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

// Run by root, for a user's photos, the repaired copy is the user's as the
// photo was, and readable by no one else meanwhile.
TEST(EndToEnd, RunByRootTheRepairedFileKeepsItsOwner) {
    if (fixer_is_windows) GTEST_SKIP() << "Windows gives a new file the folder's inherited rights";
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
    if (!scratch_file_system().permission_bits) GTEST_SKIP() << "this file system keeps no owner of a file's own";
    scratch_dir folder;
    const std::string damaged = junk(37) + fake_jfif();
    const std::map<std::string, std::pair<uid_t, gid_t>> owners = {{"mine.jpg", {1000, 1000}},
                                                                   {"ours.jpg", {1000, 1001}}};
    for (const auto& [name, owner] : owners) {
        write_file(name, damaged);
        ASSERT_EQ(chown(name.c_str(), owner.first, owner.second), 0);
        ASSERT_EQ(chmod(name.c_str(), name == "mine.jpg" ? 0600 : 0640), 0);
    }
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + ".."));
    tree expected;
    for (const auto& [name, owner] : owners) {
        expect_repaired(expected, name, damaged);
        for (const std::string& kept : {name, name + "_old.jpg"}) {
            struct stat st;
            ASSERT_EQ(lstat(kept.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, owner.first) << kept;
            EXPECT_EQ(st.st_gid, owner.second) << kept;
        }
    }
    EXPECT_EQ(snapshot(), expected);
    EXPECT_EQ(mode_of("mine.jpg"), 0600U);
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(mode_of("ours.jpg"), 0640U & ~mask);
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
    // Taken before the run: where a listing keeps the order in which names
    // were made (btrfs), the run's renames change it.
    const std::vector<std::string> order = expected_walk_order();
    for (const std::string& path : order) {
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
    for (const std::string& path : order) {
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

// Whether the trace shows the console's control handler done with a stop:
// it notes the stop and then parks its thread for good.
bool stop_noted_in(const std::string& trace_path) {
    std::ifstream in(trace_path);
    for (std::string line; std::getline(in, line);) {
        if (line.find(":Call KERNEL32.Sleep(ffffffff)") != std::string::npos) return true;
    }
    return false;
}

// Waits, with a bound that only keeps a program that never gets there from
// hanging the test, until `reached` holds.
void wait_until(const std::function<bool()>& reached) {
    for (int waited = 0; !reached() && waited < 60000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The same after Ctrl-C, which ends the run between two files. The
// terminal's output is stopped from the start, so the program is held in its
// first write to the console, the banner's, with the code page already
// UTF-8; Ctrl-C comes while it is held there, and only once the program has
// noted it does the output go on. The stop is then taken before the first file.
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
    const tree before = snapshot("photos");
    spawn_options options;
    options.dir = folder.path() + "/photos";
    options.out = output_kind::terminal;
    options.hold_output = true;
    const std::string trace = folder.path() + "/trace";
    child_process run(fixer_command_traced(trace), options);
    const auto writing = [&] {
        const std::vector<std::string> steps = code_page_steps(trace);
        return steps.size() == 3 && steps.back() == "write";
    };
    wait_until(writing);
    ASSERT_TRUE(writing()) << "the program never began to write to the console in UTF-8";
    run.send(SIGINT);
    wait_until([&] { return stop_noted_in(trace); });
    ASSERT_TRUE(stop_noted_in(trace)) << "the console's control handler never took the stop";
    const int status = run.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (0xC000013A & 0xFF)) << describe_status(status);
    EXPECT_EQ(backups_made(), 0) << "the stop was not taken before the first file";
    EXPECT_EQ(snapshot("photos"), before);
    const std::vector<std::string> steps = code_page_steps(trace);
    ASSERT_FALSE(steps.empty()) << "the console's code page was never set to UTF-8";
    EXPECT_EQ(steps, code_page_kept(steps.front().substr(4)));
}

// How many files the walk meets before `name`.
int listed_before(const std::string& name) {
    const std::vector<std::string> order = expected_walk_order();
    return static_cast<int>(std::find(order.begin(), order.end(), name) - order.begin());
}

// The program is killed as it writes the big copy, by the system-call tracer.
// Output still held in a buffer then is lost, so what arrives is exactly what
// had been shown by that moment: a dot for each file repaired in the folders
// before, whose batches had ended before the walk entered the big file's
// folder.
TEST(EndToEnd, OnATerminalEachBatchsDotsShowAtOnce) {
    if (fixer_is_windows) {
        GTEST_SKIP() << "Wine puts a console process of its own between the program and a "
                        "terminal: it adds escape codes, and what the program wrote before it was "
                        "ended need not reach the terminal";
    }
    if (!fs::exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace, which kills the program at the chosen moment, is missing";
    if (const std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why;
    scratch_dir folder;
    const std::string small = junk(37) + fake_jfif(16);
    // Listing order is the file system's own: some list in the order of
    // making, some the other way round, some by a hash of the name (seeded
    // anew by each mkfs on ext4). Small files before and after the big one's
    // folder until two come first; where a hash puts the folder too early,
    // the same under another folder name.
    write_file("small_a.jpg", small);
    write_file("small_b.jpg", small);
    std::string big;
    for (int name = 0, added = 0; name < 8 && big.empty(); ++name) {
        const std::string dir = "z" + std::to_string(name);
        std::filesystem::create_directory(dir);
        write_file(dir + "/z_big.jpg", junk(37) + fake_jfif(std::size_t{64} * 1024));
        for (int i = 0; listed_before(dir + "/z_big.jpg") < 2 && i < 16; ++i) {
            write_file("small" + std::to_string(added++) + ".jpg", small);
        }
        if (listed_before(dir + "/z_big.jpg") >= 2) {
            big = dir + "/z_big.jpg";
        } else {
            std::filesystem::remove_all(dir);
        }
    }
    ASSERT_FALSE(big.empty()) << "no small file is listed before the big one's folder";
    const int repaired_first = listed_before(big);

    run_options options;
    options.on_terminal = true;
    // Only the calls on the big copy are traced, so its first write is the one
    // that the kill comes at.
    std::vector<std::string> command = {"/usr/bin/strace",
                                        "-qq",
                                        "-o",
                                        "/dev/null",
                                        "-P",
                                        folder.path() + "/" + big.substr(0, big.size() - 4) + "_fixed.jpg",
                                        "-e",
                                        "trace=write",
                                        "-e",
                                        "inject=write:signal=SIGKILL",
                                        "--"};
    const std::vector<std::string> fixer = fixer_command();
    command.insert(command.end(), fixer.begin(), fixer.end());
    const run_result run = run_program(command, folder.path(), options);
    EXPECT_EQ(run.exit_status, -1) << "the kill must have ended the run";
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
