// What the real program reads and opens, seen by tracing its system calls: a
// sound photo must cost a look at its start, not a full read, and nothing but
// a plain file is ever opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cstring>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "banner.h"
#include "child_process.h"
#include "jpeg.h"
#include "scratch.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace {

// The most of a sound photo that may be read.
constexpr std::size_t look_limit = std::size_t{64} * 1024;

// One traced call: its name, the path of the first descriptor among its
// arguments (strace -y writes it as fd<path>), and its arguments and result.
struct traced_call {
    std::string name;
    std::string path;
    std::string arguments;
    long long result = -1;
};

bool parse_call(const std::string& line, traced_call* call) {
    const std::size_t open = line.find('(');
    const std::size_t result = line.rfind(" = ");
    if (open == std::string::npos || result == std::string::npos || result < open) return false;
    const std::size_t name_start = line.find_last_of(' ', open);  // after the process id, if any
    call->name = line.substr(name_start == std::string::npos ? 0 : name_start + 1,
                             open - (name_start == std::string::npos ? 0 : name_start + 1));
    call->arguments = line.substr(open + 1, result - open - 1);
    const std::size_t path_start = call->arguments.find('<');
    const std::size_t path_end = call->arguments.find('>', path_start);
    if (path_start == std::string::npos || path_end == std::string::npos) return false;
    call->path = call->arguments.substr(path_start + 1, path_end - path_start - 1);
    call->result = std::strtoll(line.c_str() + result + 3, nullptr, 10);
    return true;
}

// Bytes taken from each file by the calls in `trace`, by path below `root`.
// A mapping counts in full, since every byte of it may be touched.
std::map<std::string, std::size_t> bytes_taken(const std::string& trace, const std::string& root) {
    const std::set<std::string> reads = {"read", "pread64", "readv", "preadv", "preadv2"};
    std::map<std::string, std::size_t> taken;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        traced_call call;
        if (!parse_call(line, &call) || call.result < 0) continue;
        if (call.path.compare(0, root.size() + 1, root + "/") != 0) continue;
        std::size_t count = 0;
        if (reads.count(call.name) != 0) {
            count = static_cast<std::size_t>(call.result);
        } else if (call.name == "mmap") {
            const std::size_t length_start = call.arguments.find(", ") + 2;
            count = std::stoull(call.arguments.substr(length_start));
        } else {
            continue;
        }
        taken[call.path.substr(root.size() + 1)] += count;
    }
    return taken;
}

TEST(ReadAmount, SoundPhotosAreReadNoFurtherThan64KiB) {
    scratch_dir folder;
    // Some containers forbid tracing altogether; then nothing here can count.
    if (tracer().empty()) GTEST_SKIP() << "strace cannot trace a process on this machine";
    fs::create_directories("2026/summer/beach");
    constexpr std::size_t megabytes = 1 << 20;
    const std::map<std::string, std::string> sound = {
        {"sound.jpg", fake_jfif(3 * megabytes)},
        {"2026/sound.jpg", fake_jfif(4 * megabytes + 17)},
        {"2026/summer/the sound one.jpg", fake_jfif(2 * megabytes + 5)},
        {"2026/summer/beach/real.jpg", real_jpeg(64, 48, 3) + std::string(3 * megabytes, '\0')},
        // A camera photo begins as a JPEG too, without the JFIF header: it is told as soon.
        {"2026/summer/camera.jpg", without_jfif_header(fake_jfif(2 * megabytes))},
    };
    // These must be read whole: they show that the count sees a full read.
    const std::string damaged = junk(1000) + fake_jfif(3 * megabytes);
    const std::string no_header = junk(2 * megabytes);
    tree expected;
    for (const auto& [path, bytes] : sound) {
        write_file(path, bytes);
        expected[path] = file_entry(bytes);
    }
    write_file("2026/summer/damaged.jpg", damaged);
    write_file("2026/summer/no_header.jpg", no_header);
    expected["2026/summer/damaged.jpg"] = file_entry(damaged.substr(1000));
    expected["2026/summer/damaged.jpg_old.jpg"] = file_entry(damaged);
    expected["2026/summer/no_header.jpg"] = file_entry(no_header);
    for (const std::string dir : {"2026", "2026/summer", "2026/summer/beach"}) expected[dir] = dir_entry();

    const std::string root = fs::canonical(folder.path()).string();
    const std::string trace_file = root + ".trace";
    const traced_run run = run_traced(FIXER_PROGRAM, folder.path(),
                                      {"-f", "-y", "-s", "0", "-e", "trace=read,pread64,readv,preadv,preadv2,mmap"},
                                      trace_file);
    const std::string& trace = run.log;
    fs::remove(trace_file);
    ASSERT_EQ(describe_status(run.status), "exit 0") << trace;
    EXPECT_EQ(run.out, banner + ".");
    EXPECT_EQ(snapshot(), expected);

    const std::map<std::string, std::size_t> taken = bytes_taken(trace, root);
    for (const auto& [path, bytes] : sound) {
        SCOPED_TRACE(path);
        ASSERT_EQ(taken.count(path), 1U) << "the file was never read";
        EXPECT_GE(taken.at(path), jfif_signature().size());
        EXPECT_LE(taken.at(path), look_limit);
    }
    // Its first block, then the whole file once it has been measured: the
    // first block is read again, since it may have changed before the measure.
    constexpr std::size_t first_block = 4096;
    EXPECT_EQ(taken.at("2026/summer/damaged.jpg"), first_block + damaged.size());
    EXPECT_EQ(taken.at("2026/summer/no_header.jpg"), first_block + no_header.size());
}

// A sound photo is never copied, so the rights its copy would get are never
// asked for: looking at its access ACL would cost a call for every photo.
TEST(ReadAmount, OnlyAPhotoThatIsCopiedHasItsAclLookedAt) {
    scratch_dir folder;
    if (tracer().empty()) GTEST_SKIP() << "strace cannot trace a process on this machine";
    write_file("sound.jpg", fake_jfif(4096));
    write_file("camera.jpg", without_jfif_header(fake_jfif(4096)));
    write_file("damaged.jpg", junk(100) + fake_jfif(4096));

    const std::string root = fs::canonical(folder.path()).string();
    const std::string trace_file = root + ".trace";
    const traced_run run = run_traced(FIXER_PROGRAM, folder.path(),
                                      {"-f", "-y", "-e", "trace=fgetxattr,getxattr,lgetxattr"}, trace_file);
    fs::remove(trace_file);
    ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
    EXPECT_EQ(run.out, banner + ".");
    // The damaged photo's look shows that the trace sees one.
    EXPECT_NE(run.log.find(root + "/damaged.jpg>"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(root + "/sound.jpg>"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(root + "/camera.jpg>"), std::string::npos) << run.log;
}

// The calls in `trace` that name `path` or work on a descriptor open on it,
// by the calls' names in order; a read from an offset, whichever call makes
// it, is "read".
std::vector<std::string> calls_on(const std::string& trace, const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("<" + path + ">") == std::string::npos && line.find("\"" + name + "\"") == std::string::npos) {
            continue;
        }
        const std::size_t open = line.find('(');
        const std::size_t start = line.find_last_of(' ', open);
        const std::string call = line.substr(start == std::string::npos ? 0 : start + 1, open - (start + 1));
        calls.push_back(call == "pread64" || call == "preadv2" ? "read" : call);
    }
    return calls;
}

// Whether the folder `dir`'s listing tells each entry's type, so that the
// program needs no look at an entry to know a plain file.
bool listing_gives_types(const std::string& dir) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return false;
    bool typed = true;
    while (const dirent* entry = readdir(listing)) typed = typed && entry->d_type != DT_UNKNOWN;
    closedir(listing);
    return typed;
}

// A sound photo is told by its first block, so that is all it may cost: its
// open, one read and its close. Where the listing gives no types (some FUSE
// and network file systems), a look at the entry comes first.
TEST(ReadAmount, ASoundPhotoCostsItsOpenOneReadAndItsClose) {
    scratch_dir folder;
    if (tracer().empty()) GTEST_SKIP() << "strace cannot trace a process on this machine";
    const std::map<std::string, std::string> sound = {
        {"sound.jpg", fake_jfif(std::size_t{64} * 1024)},
        {"small.jpg", fake_jfif(100)},
        {"camera.jpg", without_jfif_header(fake_jfif(std::size_t{64} * 1024))},
    };
    for (const auto& [name, bytes] : sound) write_file(name, bytes);
    write_file("damaged.jpg", junk(100) + fake_jfif(std::size_t{64} * 1024));

    const std::string root = fs::canonical(folder.path()).string();
    const std::string trace_file = root + ".trace";
    const traced_run run = run_traced(FIXER_PROGRAM, folder.path(), {"-f", "-y", "-s", "64"}, trace_file);
    fs::remove(trace_file);
    ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
    EXPECT_EQ(run.out, banner + ".");
    std::vector<std::string> expected = {"openat", "read", "close"};
    if (!listing_gives_types(root)) expected.insert(expected.begin(), "newfstatat");
    for (const auto& [name, bytes] : sound) EXPECT_EQ(calls_on(run.log, root + "/" + name), expected) << name;
    // The damaged one is measured, and read whole: the count sees those calls.
    const std::vector<std::string> damaged = calls_on(run.log, root + "/damaged.jpg");
    const auto looks = std::count_if(damaged.begin(), damaged.end(), [](const std::string& call) {
        return call == "fstat" || call == "newfstatat" || call == "statx";
    });
    EXPECT_GE(looks, 1) << run.log;
}

// Leaves a socket named `name` in the current folder; nothing listens on it.
void make_socket(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    ASSERT_EQ(bound, 0) << name;
}

// The listing has already told the program what each entry is, so an entry
// that is not a plain file is never opened: opening a FIFO would let a
// waiting writer through, and opening some devices has effects of its own.
TEST(OpenedFiles, NothingButPlainFilesIsEverOpened) {
    scratch_dir folder;
    if (tracer().empty()) GTEST_SKIP() << "strace cannot trace a process on this machine";
    const std::string damaged = junk(37) + fake_jfif();
    write_file("photo.jpg", damaged);
    write_file("sound.jpg", fake_jfif());
    ASSERT_EQ(mkfifo("pipe.jpg", 0600), 0);
    make_socket("socket.jpg");
    ASSERT_EQ(symlink("photo.jpg", "link.jpg"), 0);
    ASSERT_EQ(symlink("missing.jpg", "dangling.jpg"), 0);
    std::set<std::string> refused = {"pipe.jpg", "socket.jpg", "link.jpg", "dangling.jpg"};
    // A device node too, where this process may make one: /dev/null's, harmless
    // to open, but any open of it shows in the trace.
    const bool device = mknod("null.jpg", S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (device) refused.insert("null.jpg");

    const std::string trace_file = fs::canonical(folder.path()).string() + ".trace";
    const traced_run run = run_traced(FIXER_PROGRAM, folder.path(), {"-f", "-e", "trace=open,openat,openat2,creat"},
                                      trace_file);
    fs::remove(trace_file);
    ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
    const std::set<std::string> opened = names_opened(run.log);
    EXPECT_EQ(opened.count("photo.jpg"), 1U) << "the trace shows the plain files' opens";
    EXPECT_EQ(opened.count("sound.jpg"), 1U) << "the trace shows the plain files' opens";
    for (const std::string& name : refused) {
        EXPECT_EQ(opened.count(name), 0U) << name << " was opened";
        EXPECT_NE(run.out.find("Unable to open file, skipping " + name + "\n"), std::string::npos) << name;
    }
    if (!device) std::cout << "no device node could be made here, so none was tried\n";
}

}  // namespace
