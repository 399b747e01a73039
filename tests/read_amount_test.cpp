// How much of each photo the real program reads, counted by tracing its
// system calls: a sound photo must cost a look at its start, not a full read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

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
    };
    // These must be read whole: they show that the count sees a full read.
    const std::string damaged = junk(1000) + fake_jfif(3 * megabytes);
    const std::string no_header = without_jfif_header(fake_jfif(2 * megabytes));
    tree expected;
    for (const auto& [path, bytes] : sound) {
        write_file(path, bytes);
        expected[path] = file_entry(bytes);
    }
    write_file("2026/summer/damaged.jpg", damaged);
    write_file("2026/summer/camera.jpg", no_header);
    expected["2026/summer/damaged.jpg"] = file_entry(damaged.substr(1000));
    expected["2026/summer/damaged.jpg_old.jpg"] = file_entry(damaged);
    expected["2026/summer/camera.jpg"] = file_entry(no_header);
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
    EXPECT_EQ(taken.at("2026/summer/damaged.jpg"), damaged.size());
    EXPECT_EQ(taken.at("2026/summer/camera.jpg"), no_header.size());
}

}  // namespace
