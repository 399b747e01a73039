// How fast the search for the first JFIF header runs over photo data that
// holds none, next to the fastest byte search the C library has and to the
// plain byte-by-byte search.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "repair.h"

namespace {

constexpr std::size_t data_size = 8U << 20;
const unsigned char signature[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};

// A photo-like picture: smooth shading with grain, so that the encoder's
// output has the statistics of a real photo's.
std::string picture(int width, int height, unsigned seed) {
    std::string pixels = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::uint32_t state = seed * 2654435761U + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int channel = 0; channel < 3; ++channel) {
                state = state * 1103515245U + 12345U;
                const int grain = static_cast<int>((state >> 16) % 64) - 32;
                const int shade = (x * (channel + 1) + y * (3 - channel)) * 255 / (width + height);
                pixels += static_cast<char>(std::clamp(shade + grain, 0, 255));
            }
        }
    }
    return pixels;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The encoder's file for `pixels`.
std::string encode(const std::string& pixels) {
    char folder[] = "/tmp/korvel-scan-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string in = std::string(folder) + "/in.ppm";
    const std::string out = std::string(folder) + "/out.jpg";
    std::ofstream(in, std::ios::binary) << pixels;
    const std::string command = std::string(CJPEG_PROGRAM) + " -quality 90 -outfile " + out + " " + in;
    const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): the encoder is run through the shell
    std::string jpeg = slurp(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(folder);
    if (status != 0 || jpeg.empty()) throw std::runtime_error("the encoder failed");
    return jpeg;
}

// The entropy-coded bytes of a baseline file: from after its start-of-scan
// segment up to the marker that ends the scan (stuffed FF 00 and restart
// markers belong to the data).
std::string scan_data(const std::string& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at + 1]) != 0xDA) {
        at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]));
    }
    if (at + 4 > jpeg.size()) throw std::runtime_error("no scan in the encoder's file");
    const std::size_t begin = at + 2 +
                              (static_cast<unsigned char>(jpeg[at + 2]) << 8 |
                               static_cast<unsigned char>(jpeg[at + 3]));
    std::size_t end = begin;
    for (; end + 1 < jpeg.size(); ++end) {
        const auto next = static_cast<unsigned char>(jpeg[end + 1]);
        if (static_cast<unsigned char>(jpeg[end]) == 0xFF && next != 0x00 && (next < 0xD0 || next > 0xD7)) break;
    }
    return jpeg.substr(begin, end - begin);
}

// Where the first signature in `data` begins (0 when nowhere), found the
// slow and obvious way: every offset in turn, comparing up to all ten bytes.
std::uint32_t byte_by_byte(const unsigned char* data, std::uint32_t size) {
    if (size < sizeof signature) return 0;
    for (std::uint32_t at = 0; at <= size - sizeof signature; ++at) {
        std::uint32_t same = 0;
        while (same < sizeof signature && data[at + same] == signature[same]) ++same;
        if (same == sizeof signature) return at;
    }
    return 0;
}

// 8 MiB of real entropy-coded photo data with no signature in it, and a byte
// value that it does not hold.
struct test_data {
    std::vector<unsigned char> bytes;
    unsigned char absent;
};

test_data make_data() {
    test_data made;
    for (unsigned seed = 1; made.bytes.size() < data_size; ++seed) {
        const std::string scan = scan_data(encode(picture(2048, 1536, seed)));
        made.bytes.insert(made.bytes.end(), scan.begin(), scan.end());
    }
    made.bytes.resize(data_size);
    // A stuffed scan cannot hold FF D8, but make sure; a bit flipped in the
    // middle of a signature breaks it without touching its 0xFF.
    const auto end = made.bytes.end();
    for (auto at = std::search(made.bytes.begin(), end, std::begin(signature), std::end(signature)); at != end;
         at = std::search(at, end, std::begin(signature), std::end(signature))) {
        at[6] ^= 1;
    }
    // Every byte value turns up in 8 MiB of such data, so the rarest one other
    // than 0xFF is folded into its neighbour to give the library search a miss.
    std::size_t counts[256] = {};
    for (const unsigned char byte : made.bytes) ++counts[byte];
    made.absent = 0;
    for (unsigned value = 0; value < 0xFF; ++value) {
        if (counts[value] < counts[made.absent]) made.absent = static_cast<unsigned char>(value);
    }
    for (unsigned char& byte : made.bytes) {
        if (byte == made.absent) byte = static_cast<unsigned char>(made.absent + 1);
    }
    std::size_t marks = 0;
    for (const unsigned char byte : made.bytes) {
        if (byte == 0xFF) ++marks;
    }
    std::fprintf(stderr, "test data: %zu bytes of scan data, %zu bytes of 0xFF, byte %u absent\n", made.bytes.size(),
                 marks, made.absent);
    return made;
}

const test_data& data() {
    static const test_data made = make_data();
    return made;
}

void checked(benchmark::State& state, std::uint32_t found) {
    if (found != 0) state.SkipWithError("a signature was found where there is none");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data_size));
}

void repair_scan(benchmark::State& state) {
    const unsigned char* bytes = data().bytes.data();
    std::uint32_t found = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
        benchmark::DoNotOptimize(bytes);
        found |= repair_offset(bytes, data_size);
        benchmark::DoNotOptimize(found);
    }
    checked(state, found);
}

void library_search_for_an_absent_byte(benchmark::State& state) {
    const unsigned char* bytes = data().bytes.data();
    const void* hit = nullptr;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
        benchmark::DoNotOptimize(bytes);
        hit = std::memchr(bytes, data().absent, data_size);
        benchmark::DoNotOptimize(hit);
    }
    checked(state, hit == nullptr ? 0 : 1);
}

void byte_by_byte_scan(benchmark::State& state) {
    const unsigned char* bytes = data().bytes.data();
    std::uint32_t found = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
        benchmark::DoNotOptimize(bytes);
        found |= byte_by_byte(bytes, data_size);
        benchmark::DoNotOptimize(found);
    }
    checked(state, found);
}

}  // namespace

// The machine is shared, so each figure is the median of many runs.
BENCHMARK(repair_scan)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(library_search_for_an_absent_byte)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(byte_by_byte_scan)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
