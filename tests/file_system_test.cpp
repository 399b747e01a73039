// The guarantees that the walk and the repair take from the file-system layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fail_calls.h"
#include "file_system.h"
#include "run.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

std::map<std::string, DWORD> list_current_directory() {
    std::map<std::string, DWORD> entries;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("*.*", &data);
    if (find == INVALID_HANDLE_VALUE) return entries;
    do {
        entries[data.cFileName] = data.dwFileAttributes;
    } while (FindNextFileA(find, &data) != FALSE);
    EXPECT_NE(FindClose(find), FALSE);
    return entries;
}

TEST(FileSystem, ListingGivesEveryEntryWithWhatItIs) {
    scratch_dir folder;
    write_file("photo.jpg", std::string(1234, 'x'));
    write_file(".hidden.jpg", "");
    fs::create_directories("album");
    ASSERT_EQ(symlink("album", "link_to_album"), 0);
    ASSERT_EQ(symlink("photo.jpg", "link.jpg"), 0);
    ASSERT_EQ(mkfifo("pipe.jpg", 0600), 0);

    const std::map<std::string, DWORD> entries = list_current_directory();
    ASSERT_EQ(entries.size(), 8U);
    EXPECT_EQ(entries.at("."), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(entries.at(".."), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(entries.at("album"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(entries.at("photo.jpg"), 0U);
    EXPECT_EQ(entries.at(".hidden.jpg"), 0U);
    // A link is never a directory to the walk.
    EXPECT_EQ(entries.at("link_to_album"), FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(entries.at("link.jpg"), FILE_ATTRIBUTE_REPARSE_POINT);
    // Neither a plain file, a directory nor a link: the open must not trust it.
    EXPECT_EQ(entries.at("pipe.jpg"), FILE_ATTRIBUTE_DEVICE);
}

TEST(FileSystem, ListingTakesOnlyTheMatchEverythingPattern) {
    scratch_dir folder;
    WIN32_FIND_DATAA data;
    EXPECT_EQ(FindFirstFileA("*.jpg", &data), INVALID_HANDLE_VALUE);
}

TEST(FileSystem, ChangingDirectoryRefusesLinksAndWhatIsNotADirectory) {
    scratch_dir folder;
    fs::create_directories("album");
    write_file("photo.jpg", "x");
    ASSERT_EQ(symlink("album", "link_to_album"), 0);
    const fs::path start = fs::current_path();
    EXPECT_EQ(SetCurrentDirectoryA("link_to_album"), FALSE);
    EXPECT_EQ(SetCurrentDirectoryA("photo.jpg"), FALSE);
    EXPECT_EQ(SetCurrentDirectoryA("missing"), FALSE);
    EXPECT_EQ(fs::current_path(), start);
    ASSERT_NE(SetCurrentDirectoryA("album"), FALSE);
    EXPECT_EQ(fs::current_path(), start / "album");
    ASSERT_NE(SetCurrentDirectoryA(".."), FALSE);
    EXPECT_EQ(fs::current_path(), start);
}

// The three ways of moving, each where the file system offers nothing
// better: a no-replace rename; a link and an unlink, where that rename is not
// offered; an empty placeholder renamed over, where links are not offered
// either (as on exFAT). Each must keep the same promise, and the last must
// leave no placeholder behind.
enum class move_way { no_replace_rename, link_and_unlink, placeholder };

void offer_only(move_way way) {
    if (way == move_way::no_replace_rename) return;
    fail_calls(failing_call::no_replace_rename, 1, 1000, EINVAL);
    if (way == move_way::placeholder) fail_calls(failing_call::link, 1, 1000, EPERM);
}

const char* describe(move_way way) {
    return way == move_way::no_replace_rename ? "by no-replace rename"
           : way == move_way::link_and_unlink ? "by link and unlink"
                                              : "onto a placeholder";
}

TEST(FileSystem, MovingNeverReplacesAnything) {
    for (const move_way way : {move_way::no_replace_rename, move_way::link_and_unlink, move_way::placeholder}) {
        SCOPED_TRACE(describe(way));
        fail_calls_scope scope;
        scratch_dir folder;
        write_file("a", "first");
        write_file("b", "second");
        write_file("empty", "");  // as a placeholder looks, but the user's
        offer_only(way);
        EXPECT_EQ(MoveFileA("a", "b"), FALSE);
        EXPECT_EQ(MoveFileA("a", "empty"), FALSE);
        ASSERT_EQ(symlink("nowhere", "dangling"), 0);
        EXPECT_EQ(MoveFileA("a", "dangling"), FALSE);
        EXPECT_EQ(MoveFileA("missing", "d"), FALSE);
        EXPECT_EQ(snapshot(), (tree{{"a", file_entry("first")},
                                    {"b", file_entry("second")},
                                    {"empty", file_entry("")},
                                    {"dangling", link_entry("nowhere")}}));
        EXPECT_NE(MoveFileA("a", "c"), FALSE);
        EXPECT_EQ(MoveFileA("a", "d"), FALSE) << "a is gone";
        EXPECT_EQ(snapshot(), (tree{{"b", file_entry("second")},
                                    {"c", file_entry("first")},
                                    {"empty", file_entry("")},
                                    {"dangling", link_entry("nowhere")}}));
        EXPECT_EQ(failures_injected() > 0, way != move_way::no_replace_rename);
    }
}

// The rename over the placeholder fails: the placeholder goes, and with it
// every trace of the attempt.
TEST(FileSystem, AFailedMoveOntoAPlaceholderRemovesIt) {
    fail_calls_scope scope;
    scratch_dir folder;
    write_file("a", "first");
    offer_only(move_way::placeholder);
    fail_calls(failing_call::rename, 1, 1, EIO);
    EXPECT_EQ(MoveFileA("a", "c"), FALSE);
    EXPECT_EQ(errno, EIO) << "the rename's own error is the one reported";
    EXPECT_EQ(snapshot(), (tree{{"a", file_entry("first")}}));
}

// Another program puts a file of its own under the claimed name, and the
// rename then fails: what is there now is not ours to remove, even when it is
// as empty as the placeholder was.
TEST(FileSystem, APlaceholderTakenOverMeanwhileIsLeftToItsOwner) {
    for (const std::string theirs : {"theirs", ""}) {
        SCOPED_TRACE(theirs.empty() ? "an empty file" : "a file with bytes");
        fail_calls_scope scope;
        scratch_dir folder;
        write_file("a", "first");
        offer_only(move_way::placeholder);
        before_call(failing_call::rename, 1, [&] {
            ASSERT_EQ(unlink("c"), 0) << "the placeholder is there";
            write_file("c", theirs);
        });
        fail_calls(failing_call::rename, 1, 1, EIO);
        EXPECT_EQ(MoveFileA("a", "c"), FALSE);
        EXPECT_EQ(snapshot(), (tree{{"a", file_entry("first")}, {"c", file_entry(theirs)}}));
    }
}

// exfat-fuse numbers a file anew once the kernel has forgotten it, which it
// may do as soon as no one holds the file open: a placeholder looked up again
// after it was closed seemed another program's, so the move was refused, and
// the placeholder, not surely ours, was left taking the name.
TEST(FileSystem, APlaceholderIsKnownForOursWhereClosedFilesAreNumberedAnew) {
    fail_calls_scope scope;
    scratch_dir folder;
    write_file("a", "first");
    offer_only(move_way::placeholder);
    renumber_closed_files();
    const int fd = open("probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat open_file;
    struct stat closed_file;
    ASSERT_EQ(fstat(fd, &open_file), 0);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(lstat("probe", &closed_file), 0);
    ASSERT_NE(closed_file.st_ino, open_file.st_ino) << "a closed file is looked at under a new number";
    ASSERT_EQ(unlink("probe"), 0);

    EXPECT_NE(MoveFileA("a", "c"), FALSE);
    EXPECT_EQ(snapshot(), (tree{{"c", file_entry("first")}}));
    fail_calls(failing_call::rename, 1, 1, EIO);
    EXPECT_EQ(MoveFileA("c", "d"), FALSE);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(snapshot(), (tree{{"c", file_entry("first")}})) << "the placeholder is removed";
}

TEST(FileSystem, LinkingGivesASecondNameAndNeverReplacesAnything) {
    scratch_dir folder;
    write_file("a", "first");
    write_file("taken", "keep");
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    EXPECT_NE(CreateHardLinkA("b", "a", nullptr), FALSE);
    struct stat first;
    struct stat second;
    ASSERT_EQ(stat("a", &first), 0);
    ASSERT_EQ(stat("b", &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    int security = 0;
    const char* const refused[][2] = {{"taken", "a"}, {"dangling", "a"}, {"b", "a"}, {"c", "missing"}};
    for (const auto& names : refused) {
        EXPECT_EQ(CreateHardLinkA(names[0], names[1], nullptr), FALSE) << names[0] << " to " << names[1];
    }
    EXPECT_EQ(CreateHardLinkA("c", "a", &security), FALSE) << "security attributes are not taken";
    EXPECT_EQ(snapshot(), (tree{{"a", file_entry("first")},
                                {"b", file_entry("first")},
                                {"taken", file_entry("keep")},
                                {"dangling", link_entry("nowhere")}}));
}

TEST(FileSystem, MovingWithReplaceTakesTheNameOverInOneStep) {
    scratch_dir folder;
    write_file("copy", "repaired");
    write_file("name", "damaged");
    write_file("other", "other");
    EXPECT_EQ(MoveFileExA("copy", "name", 0), FALSE) << "without the flag nothing is replaced";
    EXPECT_EQ(MoveFileExA("copy", "name", MOVEFILE_REPLACE_EXISTING | 0x2), FALSE) << "no other flag is taken";
    EXPECT_EQ(
        snapshot(),
        (tree{{"copy", file_entry("repaired")}, {"name", file_entry("damaged")}, {"other", file_entry("other")}}));
    EXPECT_NE(MoveFileExA("copy", "name", MOVEFILE_REPLACE_EXISTING), FALSE);
    EXPECT_NE(MoveFileExA("other", "new", 0), FALSE);
    EXPECT_EQ(MoveFileExA("missing", "name", MOVEFILE_REPLACE_EXISTING), FALSE);
    EXPECT_EQ(snapshot(), (tree{{"name", file_entry("repaired")}, {"new", file_entry("other")}}));
}

TEST(FileSystem, FlushingToDiskWritesOutWhatIsBufferedAndReportsFailure) {
    scratch_dir folder;
    std::FILE* out = create_new_file("new", file_mode{0600, 0, 0, 0, 0, 0});
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fputs("buffered", out), 1);
    EXPECT_TRUE(flush_to_disk(out));
    EXPECT_EQ(read_file("new"), "buffered") << "the bytes are in the file before it is closed";
    {
        fail_calls_scope scope;
        fail_calls(failing_call::flush, 1, 1, EIO);
        EXPECT_FALSE(flush_to_disk(out));
        EXPECT_EQ(failures_injected(), 1);
    }
    std::fclose(out);
    // A pipe cannot be flushed to disk, and says so without any injected fault.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::FILE* piped = fdopen(ends[1], "wb");
    ASSERT_NE(piped, nullptr);
    EXPECT_FALSE(flush_to_disk(piped));
    std::fclose(piped);
    close(ends[0]);
}

TEST(FileSystem, DeletingRemovesOneFileOnly) {
    scratch_dir folder;
    write_file("a", "x");
    fs::create_directories("dir");
    EXPECT_NE(DeleteFileA("a"), FALSE);
    EXPECT_EQ(DeleteFileA("a"), FALSE);
    EXPECT_EQ(DeleteFileA("dir"), FALSE);
    EXPECT_EQ(snapshot(), (tree{{"dir", dir_entry()}}));
}

TEST(FileSystem, OnlyPlainFilesOpenForReadingAndMeasure) {
    scratch_dir folder;
    write_file("plain", "xyz");
    ASSERT_EQ(chmod("plain", 0640), 0);
    fs::create_directories("dir");
    ASSERT_EQ(symlink("plain", "link"), 0);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    HANDLE in = open_plain_file("plain", 0);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    char bytes[8] = {};
    DWORD got = 99;
    EXPECT_TRUE(read_at(in, 1, bytes, sizeof bytes, &got));
    EXPECT_EQ(std::string(bytes, got), "yz");
    EXPECT_TRUE(read_at(in, 0, bytes, sizeof bytes, &got)) << "a read from an offset moves nothing";
    EXPECT_EQ(std::string(bytes, got), "xyz");
    EXPECT_TRUE(read_at(in, 3, bytes, sizeof bytes, &got));
    EXPECT_EQ(got, 0U) << "at the end of the file";
    file_mode mode{0, 0, 0, 0, 0, 0};
    std::uint64_t size = 0;
    EXPECT_TRUE(measure_plain_file(in, 0, &size, &mode));
    EXPECT_EQ(size, 3U);
    EXPECT_EQ(mode.bits, 0640U);
    EXPECT_NE(CloseHandle(in), FALSE);
    // Listed as what they are: refused, and never opened.
    for (const DWORD listed : {FILE_ATTRIBUTE_DEVICE, FILE_ATTRIBUTE_REPARSE_POINT}) {
        for (const char* name : {"dir", "link", "fifo", "missing", "/dev/null"}) {
            EXPECT_EQ(open_plain_file(name, listed), INVALID_HANDLE_VALUE) << name << ", listed " << listed;
        }
    }
    // Listed as plain files and swapped for something else before the open:
    // a link or what is gone is not opened; a FIFO, a device or a directory
    // may be, but gives nothing to read from an offset and is never measured.
    for (const char* name : {"link", "missing"}) {
        EXPECT_EQ(open_plain_file(name, 0), INVALID_HANDLE_VALUE) << name;
    }
    for (const char* name : {"dir", "fifo", "/dev/null"}) {
        SCOPED_TRACE(name);
        in = open_plain_file(name, 0);
        if (in == INVALID_HANDLE_VALUE) continue;
        EXPECT_FALSE(measure_plain_file(in, 0, &size, &mode));
        if (std::string(name) == "fifo") {
            EXPECT_FALSE(read_at(in, 0, bytes, sizeof bytes, &got));
        }
        EXPECT_NE(CloseHandle(in), FALSE);
    }
}

// The names in the current folder that were opened since `watch` began.
std::set<std::string> opened_since(int watch) {
    std::set<std::string> names;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0) names.insert(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

// An inotify descriptor that tells of the opens of what is in the folder `path`.
int watch_opens_in(const std::string& path) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, path.c_str(), IN_OPEN) < 0) {
        close(watch);
        return -1;
    }
    return watch;
}

// Listing a folder ahead of the walk opens that folder and nothing else: not
// a FIFO put in its place, which would let a waiting writer through, nor a
// plain file, nor the folder that a link there leads to; and from a folder
// below, only where ".." still leads to the folder that the walk came from.
TEST(FileSystem, ListingAheadOpensOnlyTheFolderItself) {
    scratch_dir folder;
    for (const char* name : {"target", "first/inside", "first/album", "second/album"}) fs::create_directories(name);
    ASSERT_EQ(symlink("target", "link"), 0);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    write_file("plain", "x");
    const int here = watch_opens_in(".");
    ASSERT_GE(here, 0);
    const directory_mark unused{0, 0};
    for (const char* name : {"link", "fifo", "plain", "missing"}) bring_listing_into_memory(name, 0, unused);
    EXPECT_EQ(opened_since(here), std::set<std::string>{});
    close(here);

    const int in_first = watch_opens_in("first");
    const int in_second = watch_opens_in("second");
    ASSERT_GE(in_first, 0);
    ASSERT_GE(in_second, 0);
    directory_mark first{};
    ASSERT_EQ(chdir("first"), 0);
    ASSERT_TRUE(mark_current_directory(&first));
    ASSERT_EQ(chdir("inside"), 0);
    bring_listing_into_memory("album", 1, first);
    EXPECT_EQ(opened_since(in_first), std::set<std::string>{"album"});
    // Moved, with the process in it, under a folder that holds an album too.
    fs::rename("../../first/inside", "../../second/inside");
    bring_listing_into_memory("album", 1, first);
    EXPECT_EQ(opened_since(in_second), std::set<std::string>{}) << "listed where the folder was moved to";
    close(in_first);
    close(in_second);
}

TEST(FileSystem, CreatingNeverOpensAnythingThatExists) {
    scratch_dir folder;
    write_file("taken", "keep");
    fs::create_directories("dir");
    ASSERT_EQ(symlink("target", "dangling"), 0);
    for (const char* name : {"taken", "dir", "dangling"}) {
        EXPECT_EQ(create_new_file(name, file_mode{0644, 0, 0, 0, 0, 0}), nullptr) << name;
    }
    std::FILE* out = create_new_file("new", file_mode{0600, 0, 0, 0, 0, 0});
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    struct stat st;
    ASSERT_EQ(stat("new", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U & ~static_cast<unsigned>(umask(umask(0))));
    EXPECT_EQ(snapshot(), (tree{{"taken", file_entry("keep")},
                                {"dir", dir_entry()},
                                {"dangling", link_entry("target")},
                                {"new", file_entry("")}}));
}

// In a child of its own each, since a held-off signal ends the process that holds it.
TEST(FileSystem, StopSignalsAreHeldOffUntilAskedFor) {
    struct row {
        const char* why;
        int signal_number;
        bool ignored_at_start;
        const char* expected_out;
        int expected_exit;  // -1: ended by the signal
    } const rows[] = {
        {"SIGINT waits, the output is flushed, then it ends the process", SIGINT, false, "held\n", -1},
        {"SIGTERM likewise", SIGTERM, false, "held\n", -1},
        {"SIGHUP likewise", SIGHUP, false, "held\n", -1},
        {"SIGHUP ignored at the start (under nohup) stays ignored", SIGHUP, true, "held\ngone on\n", 0},
        {"SIGINT ignored at the start (in a background job) stays ignored", SIGINT, true, "held\ngone on\n", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        const run_result run = run_in_child([&] {
            // Set either way: under nohup, or in a shell script's background
            // job, this process itself may have been started with it ignored.
            std::signal(r.signal_number, r.ignored_at_start ? SIG_IGN : SIG_DFL);
            defer_interruptions();
            std::raise(r.signal_number);
            std::printf("held\n");
            deliver_deferred_interruption();
            std::printf("gone on\n");
        });
        EXPECT_EQ(run.out, r.expected_out);
        EXPECT_EQ(run.exit_status, r.expected_exit);
    }
}

TEST(FileSystem, NothingPendingMeansNothingToDeliver) {
    const run_result run = run_in_child([] {
        defer_interruptions();
        deliver_deferred_interruption();
        std::printf("gone on\n");
    });
    EXPECT_EQ(run.out, "gone on\n");
    EXPECT_EQ(run.exit_status, 0);
}

TEST(FileSystem, AClosedPipeMakesWritesFailInsteadOfEndingTheProcess) {
    const run_result run = run_in_child([] {
        defer_interruptions();
        int ends[2];
        if (pipe(ends) != 0) return;
        close(ends[0]);
        const bool failed = write(ends[1], "x", 1) < 0 && errno == EPIPE;
        std::printf(failed ? "write failed\n" : "write went through\n");
    });
    EXPECT_EQ(run.out, "write failed\n");
    EXPECT_EQ(run.exit_status, 0);
}

}  // namespace
