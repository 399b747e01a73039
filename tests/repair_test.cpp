#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fail_calls.h"
#include "file_system.h"
#include "jpeg.h"
#include "read_ahead.h"
#include "repair.h"
#include "run.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

// A tree of plain files, as snapshot() would record it.
tree files(const entries& contents) {
    tree result;
    for (const auto& [name, bytes] : contents) result[name] = file_entry(bytes);
    return result;
}

// The attributes that the listing of the current folder gives `name`, as the
// walk hands them on; 0, a plain file's, for a name that is not there, as if
// it went after it was listed.
std::uint32_t listed_attributes(const std::string& name) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("*.*", &data);
    std::uint32_t attributes = 0;
    if (find == INVALID_HANDLE_VALUE) return attributes;
    do {
        if (name == data.cFileName) attributes = data.dwFileAttributes;
    } while (FindNextFileA(find, &data) != FALSE);
    FindClose(find);
    return attributes;
}

std::string repair(const std::string& name, std::uint32_t listed) {
    return capture_stdout([&] { fix_file(name.c_str(), listed); });
}

std::string repair(const std::string& name) {
    return repair(name, listed_attributes(name));
}

TEST(RepairOffset, FindsTheFirstSignatureWithinTheData) {
    const std::string sig = jfif_signature();
    struct row {
        const char* why;
        std::string data;
        std::uint32_t expected;
    } const rows[] = {
        {"signature at the start", sig + "rest", 0},
        {"37 junk bytes first", junk(37) + sig + "rest", 37},
        {"the first of two signatures wins", junk(5) + sig + junk(3) + sig, 5},
        {"a start followed by the signature again counts as the start", sig + junk(9) + sig, 0},
        // Such a file is a JPEG already, and the header further in is a thumbnail
        // inside it; once it was cut there, down to the thumbnail.
        {"a file that begins as a JPEG in another way has nothing to cut",
         std::string("\xFF\xD8\xFF\xE1\x00\x10", 6) + junk(20) + sig, 0},
        {"FF D8 without FF after it is not a JPEG's start", std::string("\xFF\xD8\x00", 3) + sig, 3},
        {"runs of 0xFF before the signature", std::string(7, '\xFF') + sig, 7},
        // Junk first: at the start, a near miss is a JPEG's start, with nothing to cut.
        {"a near miss: APP0 of another length", junk(4) + std::string("\xFF\xD8\xFF\xE0\x00\x11JFIF", 10) + sig, 14},
        {"the signature ends exactly at the end", junk(100) + sig, 100},
        {"no signature at all: nothing to cut", junk(500), 0},
        {"a signature cut off at the end does not count", junk(30) + sig.substr(0, 9), 0},
        {"data shorter than a signature", sig.substr(0, 9), 0},
        {"empty data", "", 0},
    };
    for (const row& r : rows) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(r.data.data());
        EXPECT_EQ(repair_offset(bytes, static_cast<std::uint32_t>(r.data.size())), r.expected) << r.why;
    }
}

TEST(RepairOffset, NeverLooksPastTheGivenSize) {
    // The signature lies in the buffer but one byte beyond the size given.
    const std::string data = junk(20) + jfif_signature();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    EXPECT_EQ(repair_offset(bytes, static_cast<std::uint32_t>(data.size() - 1)), 0U);
}

// Photo-like filler for the scan: no signature, but the 0xFF bytes that
// coded photo data holds, each followed by 00 as in a real scan.
std::string stuffed(std::size_t count, unsigned seed = 3) {
    std::string bytes = junk(count, seed);
    const std::string mark("\xFF\x00", 2);
    for (std::size_t at = 17 * seed % 150; at + 1 < count; at += 150 + at % 97) bytes.replace(at, 2, mark);
    return bytes;
}

// Puts `piece` into `bytes` at `at`, replacing what stood there.
std::string with(std::string bytes, std::size_t at, const std::string& piece) {
    return bytes.replace(at, piece.size(), piece);
}

// The scan rules out whole blocks of 1024 start positions at once by looking
// for FF D8; these cases put the header, and pairs that only look like its
// start, on either side of a block's edges.
TEST(RepairOffset, FindsTheFirstSignatureInLargeData) {
    const std::string sig = jfif_signature();
    const std::string other_start("\xFF\xD8\xFF\xE1", 4);  // an Exif file's start: not the header
    const std::string base = stuffed(5000);
    struct row {
        const char* why;
        std::string data;
        std::uint32_t size;  // 0: the whole data
        std::uint32_t expected;
    } const rows[] = {
        {"at the start", with(base, 0, sig), 0, 0},
        {"one byte in", with(base, 1, sig), 0, 1},
        {"the last start of the first block", with(base, 1023, sig), 0, 1023},
        {"the first start of the second block", with(base, 1024, sig), 0, 1024},
        {"well inside a later block", with(base, 3333, sig), 0, 3333},
        {"FF of the header ends a block, D8 begins the next", with(base, 2047, sig), 0, 2047},
        {"the last start of all", with(base, 4990, sig), 0, 4990},
        {"in the last, partial block of starts", with(base, 4500, sig), 0, 4500},
        {"none", base, 0, 0},
        {"a look-alike start, then the header in the same block", with(with(base, 1100, other_start), 1500, sig), 0,
         1500},
        {"a look-alike start, then the header in a later block", with(with(base, 1100, other_start), 3100, sig), 0,
         3100},
        {"a look-alike start across a block's edge, then none", with(base, 1023, other_start), 0, 0},
        {"a look-alike start across a block's edge, then the header", with(with(base, 1023, other_start), 4000, sig), 0,
         4000},
        {"the first of two headers in different blocks", with(with(base, 2500, sig), 1200, sig), 0, 1200},
        {"the header cut off by the size", with(base, 4000, sig), 4009, 0},
        {"the header ending exactly at the size", with(base, 4000, sig), 4010, 4000},
        {"only the header's first bytes, at the very end", with(base, 4994, sig.substr(0, 6)), 0, 0},
    };
    for (const row& r : rows) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(r.data.data());
        const auto size = r.size != 0 ? r.size : static_cast<std::uint32_t>(r.data.size());
        EXPECT_EQ(repair_offset(bytes, size), r.expected) << r.why;
    }
}

// The header's first position found the slow and obvious way; nothing to cut
// in data that begins as a JPEG.
std::uint32_t plain_search(const std::string& data) {
    if (data.compare(0, 3, "\xFF\xD8\xFF") == 0) return 0;
    const std::size_t found = data.find(jfif_signature());
    return found == std::string::npos ? 0 : static_cast<std::uint32_t>(found);
}

TEST(RepairOffset, AgreesWithAPlainSearchOnMixedData) {
    // Data of every length around the block size and its multiples, strewn
    // with headers, their first bytes and look-alike starts at random places.
    const std::string pieces[] = {jfif_signature(), std::string("\xFF\xD8", 2), std::string("\xFF\xD8\xFF\xE0", 4),
                                  jfif_signature().substr(0, 9), std::string("\xFF\xFF\xD8", 3)};
    unsigned state = 12345;
    const auto next = [&state](unsigned below) {
        state = state * 1103515245U + 12345U;
        return (state >> 8) % below;
    };
    for (const std::size_t length : {0, 9, 10, 11, 1033, 1034, 1035, 2058, 3000, 4106, 9000}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::string data = stuffed(length, static_cast<unsigned>(trial + 1));
            for (unsigned planted = next(4); planted > 0 && length > 0; --planted) {
                const std::string& piece = pieces[next(5)];
                const std::size_t at = next(static_cast<unsigned>(length));
                data.replace(at, std::min(piece.size(), length - at), piece, 0, length - at);
            }
            // A block of exactly the data's size, so that a memory checker sees any read past it.
            const std::vector<unsigned char> exact(data.begin(), data.end());
            ASSERT_EQ(repair_offset(exact.data(), static_cast<std::uint32_t>(exact.size())), plain_search(data))
                << "length " << length << ", trial " << trial;
        }
    }
}

struct outcome_case {
    const char* why;
    std::string name;
    std::string bytes;
    entries already_there;  // other files in the folder beforehand
    std::string expected_out;
    entries expected_after;  // the whole folder afterwards
};

// Each case: one file handed to the repair with its own size, in a folder of
// its own; the exact output and the exact folder afterwards.
TEST(FixFile, OutcomesByContentAndName) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    const std::string no_signature = without_jfif_header(image);
    const std::string sig = jfif_signature();
    const std::string twice = junk(11) + image + image;
    const std::string other_start = std::string("\xFF\xD8\xFF\xE1\x00\x04xx", 8) + image;
    const outcome_case cases[] = {
        {"sound file: left alone, and nothing created", "photo.jpg", image, {}, "", {{"photo.jpg", image}}},
        {"sound file holding a second header further on",
         "photo.jpg",
         image + image,
         {},
         "",
         {{"photo.jpg", image + image}}},
        {"37 junk bytes: cut, backup keeps every byte",
         "photo.jpg",
         damaged,
         {},
         ".",
         {{"photo.jpg", image}, {"photo.jpg_old.jpg", damaged}}},
        {"two headers after junk: cut at the first",
         "photo.jpg",
         twice,
         {},
         ".",
         {{"photo.jpg", image + image}, {"photo.jpg_old.jpg", twice}}},
        // Once cut at the header inside; a file that begins as a JPEG holds the
        // header further in only as part of itself, a thumbnail say.
        {"an APP1 start ahead of the signature: a JPEG already, left alone",
         "photo.jpg",
         other_start,
         {},
         "",
         {{"photo.jpg", other_start}}},
        {"signature as the last ten bytes",
         "photo.jpg",
         junk(3) + sig,
         {},
         ".",
         {{"photo.jpg", sig}, {"photo.jpg_old.jpg", junk(3) + sig}}},
        // The first read takes only a few bytes; the signature runs on past them.
        {"the signature begins within the first read and ends after it",
         "photo.jpg",
         junk(10) + sig + "rest",
         {},
         ".",
         {{"photo.jpg", sig + "rest"}, {"photo.jpg_old.jpg", junk(10) + sig + "rest"}}},
        {"sound but not JFIF: no signature anywhere, left alone",
         "photo.jpg",
         no_signature,
         {},
         "",
         {{"photo.jpg", no_signature}}},
        {"shorter than a signature", "photo.jpg", "tiny", {}, "", {{"photo.jpg", "tiny"}}},
        {"signature cut off at the end",
         "photo.jpg",
         junk(40) + sig.substr(0, 9),
         {},
         "",
         {{"photo.jpg", junk(40) + sig.substr(0, 9)}}},
        {"empty file: passed over silently", "photo.jpg", "", {}, "", {{"photo.jpg", ""}}},
        {"upper-case extension: no exact .jpg",
         "PHOTO.JPG",
         damaged,
         {},
         "Unable to find extension, skipping PHOTO.JPG\n",
         {{"PHOTO.JPG", damaged}}},
        {"a name is printed as data, never as a format",
         "100%s%n.JPG",
         damaged,
         {},
         "Unable to find extension, skipping 100%s%n.JPG\n",
         {{"100%s%n.JPG", damaged}}},
        {"split at the first .jpg",
         "a.jpg.jpg",
         damaged,
         {},
         ".",
         {{"a.jpg.jpg", image}, {"a.jpg.jpg_old.jpg", damaged}}},
        {"the exact .jpg need not end the name",
         "a.jpg.JPG",
         damaged,
         {{"a_fixed.jpg", "other"}},
         ".",
         {{"a.jpg.JPG", image}, {"a.jpg.JPG_old.jpg", damaged}, {"a_fixed.jpg", "other"}}},
        {"a name that is only the extension", ".jpg", damaged, {}, ".", {{".jpg", image}, {".jpg_old.jpg", damaged}}},
        {"a backup from an earlier run is repaired in its own right",
         "photo.jpg_old.jpg",
         damaged,
         {{"photo.jpg", image}},
         ".",
         {{"photo.jpg", image}, {"photo.jpg_old.jpg", image}, {"photo.jpg_old.jpg_old.jpg", damaged}}},
        {"backup name taken: both renames fail, nothing is lost",
         "photo.jpg",
         damaged,
         {{"photo.jpg_old.jpg", "older backup"}},
         ".photo.jpg => photo.jpg_old.jpg failed.\nphoto_fixed.jpg => photo.jpg failed.\n",
         {{"photo.jpg", damaged}, {"photo_fixed.jpg", image}, {"photo.jpg_old.jpg", "older backup"}}},
        {"copy's name taken: never overwritten",
         "photo.jpg",
         damaged,
         {{"photo_fixed.jpg", "keep me"}},
         "Unable to create file photo_fixed.jpg, skipping: photo.jpg\n",
         {{"photo.jpg", damaged}, {"photo_fixed.jpg", "keep me"}}},
        {"copy's name taken, but the file is sound: nothing to do, nothing said",
         "photo.jpg",
         image,
         {{"photo_fixed.jpg", "keep me"}},
         "",
         {{"photo.jpg", image}, {"photo_fixed.jpg", "keep me"}}},
        {"copy's name taken, but the file has no header: nothing to do, nothing said",
         "photo.jpg",
         no_signature,
         {{"photo_fixed.jpg", "keep me"}},
         "",
         {{"photo.jpg", no_signature}, {"photo_fixed.jpg", "keep me"}}},
        {"backup name taken, but the file is sound: untouched",
         "photo.jpg",
         image,
         {{"photo.jpg_old.jpg", "older backup"}},
         "",
         {{"photo.jpg", image}, {"photo.jpg_old.jpg", "older backup"}}},
    };
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.why);
        scratch_dir folder;
        write_file(c.name, c.bytes);
        for (const auto& [name, bytes] : c.already_there) write_file(name, bytes);
        EXPECT_EQ(repair(c.name), c.expected_out);
        EXPECT_EQ(snapshot(), files(c.expected_after));
    }
}

// A photo that begins FF D8 FF is a JPEG already, whatever its first segment,
// and the JFIF header that its thumbnail holds is part of it: once such a
// photo was cut down to its thumbnail. Junk ahead of one is still cut at the
// first header, wherever that is, as before.
TEST(FixFile, APhotoThatBeginsAsAJpegIsNeverCut) {
    const std::string photo = real_jpeg(200, 150, 1);
    const std::string pixels = decode_jpeg(photo);
    for (const jpeg_start& start : jpeg_starts(photo, real_jpeg(16, 12, 2))) {
        SCOPED_TRACE(start.why);
        ASSERT_EQ(decode_jpeg(start.bytes), pixels) << "the fixture is the photo";
        ASSERT_NE(start.bytes.find(jfif_signature()), std::string::npos) << "the fixture holds a header further in";
        {
            scratch_dir folder;
            write_file("photo.jpg", start.bytes);
            EXPECT_EQ(repair("photo.jpg"), "");
            EXPECT_EQ(snapshot(), files({{"photo.jpg", start.bytes}}));
        }
        {
            scratch_dir folder;
            const std::string damaged = junk(37) + start.bytes;
            write_file("photo.jpg", damaged);
            EXPECT_EQ(repair("photo.jpg"), ".");
            EXPECT_EQ(snapshot(), files({{"photo.jpg", damaged.substr(damaged.find(jfif_signature()))},
                                         {"photo.jpg_old.jpg", damaged}}));
        }
    }
}

// A file is measured once its first block shows that it needs more than
// that block; a change after that, by a download still writing it say, must
// not leave a copy that lacks part of it.
TEST(FixFile, AFileChangedWhileItIsReadIsPassedOverSilently) {
    fail_calls_scope scope;
    const std::string damaged = junk(37) + fake_jfif(std::size_t{3} * 4096);  // more than a first block
    struct row {
        const char* why;
        std::function<void()> change;  // made after the measure, before the rest is read
        std::string expected_bytes;
    } const rows[] = {
        {"grown: the copy would lack what was added",
         [] { std::ofstream("photo.jpg", std::ios::binary | std::ios::app) << "appended later"; },
         damaged + "appended later"},
        {"shrunk: the rest cannot be read whole", [] { ASSERT_EQ(truncate("photo.jpg", 5000), 0); },
         damaged.substr(0, 5000)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        before_call(failing_call::read_at, 3, r.change);  // after the first block's two reads
        EXPECT_EQ(repair("photo.jpg"), "");
        EXPECT_EQ(snapshot(), files({{"photo.jpg", r.expected_bytes}}));
    }
}

// A file is measured only after its first block was read: a change made in
// between, by an editor saving the photo in place say, dates the file after
// that block, so no later look can tell that the block is stale. The copy must
// still hold the file's bytes as they are, and the backup then holds them too.
// The file is smaller than a block, so its third read, the one that finds
// its end after the first look and the rest of the block, comes before it is
// measured.
TEST(FixFile, AFileChangedBeforeItIsMeasuredIsCopiedAsItIsNow) {
    fail_calls_scope scope;
    const std::string damaged = junk(37) + fake_jfif(1000);
    std::string changed = damaged;
    changed.replace(600, 200, std::string(200, 'B'));  // same size, new bytes after the header
    scratch_dir folder;
    write_file("photo.jpg", damaged);
    before_call(failing_call::read_at, 3, [] {
        std::fstream photo("photo.jpg", std::ios::binary | std::ios::in | std::ios::out);
        photo.seekp(600);
        photo << std::string(200, 'B');
    });
    EXPECT_EQ(repair("photo.jpg"), ".");
    EXPECT_EQ(snapshot(),
              files({{"photo.jpg", changed.substr(changed.find(jfif_signature()))}, {"photo.jpg_old.jpg", changed}}));
}

// Whether this process holds the file at `path` open, as a helper that has
// read it ahead of the walk does.
bool held_open_here(const std::string& path) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
}

// A helper may open a photo long before the walk comes to it, and the photo
// may be replaced under its name meanwhile, as a sync tool replaces one (a
// new file of the same size renamed over it). Repaired from what the helper
// holds, the photo's name would get a copy of a file that is gone, and the
// backup the new bytes: the repair must be made from what the name holds.
TEST(FixFile, APhotoReplacedAfterAHelperOpenedItIsRepairedFromWhatItsNameHolds) {
    fail_calls_scope scope;
    // The walk's first read waits, as on a cold cache, so the helpers begin.
    make_reads_wait();
    scratch_dir folder;
    const std::string first = junk(37) + fake_jfif(1000);
    const std::string before = junk(41, 3) + fake_jfif(3000);
    std::string after = before;
    after.replace(2000, 100, std::string(100, 'N'));
    write_file("a.jpg", first);
    write_file("b.jpg", before);
    const std::string b_path = fs::canonical("b.jpg").string();
    read_ahead_scope helpers;
    read_ahead({{"a.jpg", listed_attributes("a.jpg")}, {"b.jpg", listed_attributes("b.jpg")}}, {});
    EXPECT_EQ(repair("a.jpg"), ".");
    // A wait for the helper, not a measure of time: it opens the file at once.
    for (int waited = 0; !held_open_here(b_path) && waited < 10000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(held_open_here(b_path)) << "no helper opened the second photo";
    write_file("b.new", after);
    ASSERT_EQ(std::rename("b.new", "b.jpg"), 0);

    EXPECT_EQ(repair("b.jpg"), ".");
    EXPECT_EQ(snapshot(), files({{"a.jpg", first.substr(37)},
                                 {"a.jpg_old.jpg", first},
                                 {"b.jpg", after.substr(41)},
                                 {"b.jpg_old.jpg", after}}));
}

// The repair first reads a block of 4 KiB and decides from it whether the rest
// is needed; each case puts the signature or the end of the file on one side
// of that block's edge or the other.
TEST(FixFile, FilesLargerThanTheFirstBlock) {
    constexpr std::size_t block = std::size_t{4} * 1024;
    const std::string sound = fake_jfif(3 * block);
    const std::string damaged_early = junk(100) + sound;
    const std::string damaged_late = junk(block + 5) + sound;         // header beyond the block
    const std::string straddling = junk(block - 4) + fake_jfif(500);  // header across its edge
    const std::string after_first_block = junk(block) + fake_jfif(500);
    const std::string exactly_one_block = fake_jfif(block - 22);  // the image stand-in adds 22 bytes
    struct row {
        const char* why;
        std::string bytes;
        entries already_there;
        std::string expected_out;
        entries expected_after;
    } const rows[] = {
        {"sound: left alone", sound, {}, "", {{"photo.jpg", sound}}},
        {"sound, and the copy's name taken: told by the first block, nothing said",
         sound,
         {{"photo_fixed.jpg", "keep me"}},
         "",
         {{"photo.jpg", sound}, {"photo_fixed.jpg", "keep me"}}},
        {"sound, exactly one block long", exactly_one_block, {}, "", {{"photo.jpg", exactly_one_block}}},
        {"sound, one block and a byte", exactly_one_block + "x", {}, "", {{"photo.jpg", exactly_one_block + "x"}}},
        {"header early: the copy runs to the end",
         damaged_early,
         {},
         ".",
         {{"photo.jpg", sound}, {"photo.jpg_old.jpg", damaged_early}}},
        {"header beyond the first block: still found",
         damaged_late,
         {},
         ".",
         {{"photo.jpg", sound}, {"photo.jpg_old.jpg", damaged_late}}},
        {"header across the block's edge: still found",
         straddling,
         {},
         ".",
         {{"photo.jpg", fake_jfif(500)}, {"photo.jpg_old.jpg", straddling}}},
        {"header right after the first block",
         after_first_block,
         {},
         ".",
         {{"photo.jpg", fake_jfif(500)}, {"photo.jpg_old.jpg", after_first_block}}},
        {"no header anywhere in a large file: left alone", junk(3 * block), {}, "", {{"photo.jpg", junk(3 * block)}}},
    };
    ASSERT_EQ(exactly_one_block.size(), block);
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir folder;
        write_file("photo.jpg", r.bytes);
        for (const auto& [name, bytes] : r.already_there) write_file(name, bytes);
        EXPECT_EQ(repair("photo.jpg"), r.expected_out);
        EXPECT_EQ(snapshot(), files(r.expected_after));
    }
}

// Each entry as the listing saw it, and then as something else swapped in
// before the open: neither is ever read, and none makes the open block.
TEST(FixFile, RefusesWhatIsNotAPlainFile) {
    const std::string damaged = junk(37) + fake_jfif();
    const std::string refused = "Unable to open file, skipping photo.jpg\n";
    struct row {
        const char* why;
        std::function<void()> make;  // puts the entry under photo.jpg
        bool listed_as_plain;        // the listing saw a plain file there: swapped since
        std::function<tree()> expected;
    } const rows[] = {
        {"the file is gone since it was listed", [] {}, true, [] { return tree{}; }},
        {"a link is not followed, and its target is not touched",
         [&] {
             write_file("target.jpeg", damaged);
             ASSERT_EQ(symlink("target.jpeg", "photo.jpg"), 0);
         },
         false,
         [&] {
             return tree{{"target.jpeg", file_entry(damaged)}, {"photo.jpg", link_entry("target.jpeg")}};
         }},
        {"a link swapped in after the listing is not followed either",
         [&] {
             write_file("target.jpeg", damaged);
             ASSERT_EQ(symlink("target.jpeg", "photo.jpg"), 0);
         },
         true,
         [&] {
             return tree{{"target.jpeg", file_entry(damaged)}, {"photo.jpg", link_entry("target.jpeg")}};
         }},
        {"a FIFO is never read from, so it cannot block", [] { ASSERT_EQ(mkfifo("photo.jpg", 0600), 0); }, false,
         [] {
             return tree{{"photo.jpg", fifo_entry()}};
         }},
        {"a FIFO swapped in after the listing: its open does not wait for a writer",
         [] { ASSERT_EQ(mkfifo("photo.jpg", 0600), 0); }, true,
         [] {
             return tree{{"photo.jpg", fifo_entry()}};
         }},
        {"a directory swapped in after the listing", [] { ASSERT_EQ(mkdir("photo.jpg", 0755), 0); }, true,
         [] {
             return tree{{"photo.jpg", dir_entry()}};
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir folder;
        r.make();
        const std::uint32_t listed = r.listed_as_plain ? 0 : listed_attributes("photo.jpg");
        EXPECT_EQ(repair("photo.jpg", listed), refused);
        EXPECT_EQ(snapshot(), r.expected());
    }
}

// A FIFO swapped in for a photo after the listing, with another program
// already sending through it: the repair takes none of its bytes, not even
// those that begin as a JPEG.
TEST(FixFile, TakesNothingFromAFifoSwappedInForAPhoto) {
    scratch_dir folder;
    ASSERT_EQ(mkfifo("photo.jpg", 0600), 0);
    // Reader and writer at once, so that no open waits for the other end.
    const int held = open("photo.jpg", O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    const std::string sent = fake_jfif();
    ASSERT_EQ(write(held, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(repair("photo.jpg", 0), "Unable to open file, skipping photo.jpg\n");
    std::string left(sent.size() + 1, '\0');
    const ssize_t got = read(held, left.data(), left.size());
    close(held);
    EXPECT_EQ(left.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0), sent);
}

TEST(FixFile, CopyIsNeverCreatedThroughSomethingInTheWay) {
    const std::string damaged = junk(37) + fake_jfif();
    const std::string message = "Unable to create file photo_fixed.jpg, skipping: photo.jpg\n";
    {
        SCOPED_TRACE("a directory bears the copy's name");
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        ASSERT_EQ(mkdir("photo_fixed.jpg", 0755), 0);
        EXPECT_EQ(repair("photo.jpg"), message);
        tree expected = files({{"photo.jpg", damaged}});
        expected["photo_fixed.jpg"] = dir_entry();
        EXPECT_EQ(snapshot(), expected);
    }
    {
        SCOPED_TRACE("a dangling link bears the copy's name: nothing is created at its target");
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        ASSERT_EQ(symlink("elsewhere.jpg", "photo_fixed.jpg"), 0);
        EXPECT_EQ(repair("photo.jpg"), message);
        tree expected = files({{"photo.jpg", damaged}});
        expected["photo_fixed.jpg"] = link_entry("elsewhere.jpg");
        EXPECT_EQ(snapshot(), expected);
    }
}

TEST(FixFile, NamesTooLongForTheBackupChangeNothing) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    // Backup names get 8 more bytes; 255 is the longest name an entry may have.
    const std::string longest = std::string(243, 'n') + ".jpg";  // backup of exactly 255
    const std::string too_long = std::string(244, 'n') + ".jpg";
    {
        SCOPED_TRACE("the backup name just fits");
        scratch_dir folder;
        write_file(longest, damaged);
        EXPECT_EQ(repair(longest), ".");
        EXPECT_EQ(snapshot(), files({{longest, image}, {longest + "_old.jpg", damaged}}));
    }
    for (const std::string& name : {too_long, std::string(251, 'n') + ".jpg"}) {
        SCOPED_TRACE(name.size());
        scratch_dir folder;
        write_file(name, damaged);
        EXPECT_EQ(repair(name), "Unable to build backup name, skipping " + name + "\n");
        EXPECT_EQ(snapshot(), files({{name, damaged}}));
    }
    // With nothing to cut, no name is needed, so none can be too long.
    for (const std::string& bytes : {image, without_jfif_header(image)}) {
        SCOPED_TRACE(bytes == image ? "sound" : "no header");
        scratch_dir folder;
        write_file(too_long, bytes);
        EXPECT_EQ(repair(too_long), "");
        EXPECT_EQ(snapshot(), files({{too_long, bytes}}));
    }
}

TEST(FixFile, CopyTakesThePermissionsOfTheFileAndTheBackupKeepsItsOwn) {
    const std::string damaged = junk(37) + fake_jfif();
    struct umask_scope {
        mode_t saved = umask(022);
        ~umask_scope() { umask(saved); }
    } mask;
    for (const mode_t original : {mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0755}}) {
        SCOPED_TRACE(original);
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        ASSERT_EQ(chmod("photo.jpg", original), 0);
        struct stat before;
        ASSERT_EQ(stat("photo.jpg", &before), 0);

        ASSERT_EQ(repair("photo.jpg"), ".");
        struct stat repaired;
        struct stat backup;
        ASSERT_EQ(stat("photo.jpg", &repaired), 0);
        ASSERT_EQ(stat("photo.jpg_old.jpg", &backup), 0);
        EXPECT_EQ(repaired.st_mode & 07777, original & 0666 & ~mode_t{022});
        EXPECT_EQ(backup.st_mode & 07777, original);
        EXPECT_EQ(backup.st_ino, before.st_ino);
        EXPECT_EQ(backup.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(backup.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

// Run as root (by sudo, or a service), the repair once left a user's photo
// owned by root, which with mode 0600 its owner could no longer read. Where
// the owner cannot be given (anyone but root gets EPERM, made here by the
// fault injection), the copy stays its maker's, as before, and nothing is
// said; a member of the photo's group may still give it that group. A copy
// left in its maker's group once kept the photo's group bits, so that a
// 0640 photo of group 1001 became readable by the maker's group instead.
TEST(FixFile, CopyTakesTheOwnerOfTheFileWhereThatMayBeSet) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
    const std::string damaged = junk(37) + fake_jfif();
    struct umask_scope {
        mode_t saved = umask(022);
        ~umask_scope() { umask(saved); }
    } mask;
    struct case_ {
        const char* what;
        int refused;  // how many fchown() calls fail with EPERM
        uid_t owner;
        gid_t group;
        bool group_bits_kept;  // else the copy's group gets what others get
    };
    const case_ cases[] = {
        {"owner and group may be set", 0, 1000, 1001, true},
        {"only the group may be set", 1, 0, 1001, true},
        {"neither may be set", 2, 0, 0, false},
    };
    for (const case_& c : cases) {
        for (const mode_t original : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(original));
            scratch_dir folder;
            write_file("mine.jpg", damaged);
            ASSERT_EQ(chown("mine.jpg", 1000, 1001), 0);
            ASSERT_EQ(chmod("mine.jpg", original), 0);
            struct stat before;
            ASSERT_EQ(stat("mine.jpg", &before), 0);
            // exFAT and NTFS through FUSE show one owner and one mode for all.
            if (before.st_uid != 1000 || (before.st_mode & 07777) != original) {
                GTEST_SKIP() << "this file system keeps no owner or mode of a file's own";
            }
            fail_calls_scope scope;
            if (c.refused > 0) fail_calls(failing_call::change_owner, 1, c.refused, EPERM);

            EXPECT_EQ(repair("mine.jpg"), ".");
            EXPECT_EQ(failures_injected(), c.refused);
            struct stat repaired;
            struct stat backup;
            ASSERT_EQ(stat("mine.jpg", &repaired), 0);
            ASSERT_EQ(stat("mine.jpg_old.jpg", &backup), 0);
            EXPECT_EQ(repaired.st_uid, c.owner);
            EXPECT_EQ(repaired.st_gid, c.group);
            const mode_t given = c.group_bits_kept ? original : (original & 0707) | ((original & 07) << 3);
            EXPECT_EQ(repaired.st_mode & 07777, given & ~mode_t{022});
            EXPECT_EQ(backup.st_uid, 1000U);
            EXPECT_EQ(backup.st_gid, 1001U);
            EXPECT_EQ(backup.st_mode & 07777, original);
        }
    }
}

// The access ACL that `entries` give, as the kernel stores it: a version, then
// each entry's tag, rights and id, little-endian.
std::string access_acl(const std::vector<std::array<unsigned, 3>>& entries) {
    std::string acl = {2, 0, 0, 0};
    for (const auto& [tag, rights, id] : entries) {
        for (const unsigned value : {tag, tag >> 8, rights, rights >> 8, id, id >> 8, id >> 16, id >> 24}) {
            acl += static_cast<char>(value & 0xFF);
        }
    }
    return acl;
}

// A photo with an access ACL shows the ACL's mask as its group bits. The
// copy, which gets no ACL, once gave those bits to its owning group: a 0600
// photo that one other user may read (mask r) became readable by the whole
// group, which had no rights to it. The copy's group now gets only the
// owning group's own entry.
TEST(FixFile, CopyOfAPhotoWithAnAclGivesItsGroupOnlyTheGroupsOwnRights) {
    constexpr unsigned owner = 0x01;
    constexpr unsigned named_user = 0x02;
    constexpr unsigned owning_group = 0x04;
    constexpr unsigned mask = 0x10;
    constexpr unsigned others = 0x20;
    constexpr unsigned none = 0xFFFFFFFF;
    struct case_ {
        const char* what;
        unsigned group_rights;
        mode_t expected;
    };
    const case_ cases[] = {{"the group may not read", 0, 0600}, {"the group may read", 4, 0640}};
    const auto mode_of = [](const char* name) {
        struct stat st {};
        stat(name, &st);
        return static_cast<unsigned>(st.st_mode & 07777);
    };
    struct umask_scope {
        mode_t saved = umask(022);
        ~umask_scope() { umask(saved); }
    } umask_set;
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir folder;
        write_file("photo.jpg", junk(37) + fake_jfif());
        const std::string acl = access_acl({{owner, 6, none},
                                            {named_user, 4, 1000},
                                            {owning_group, c.group_rights, none},
                                            {mask, 4, none},
                                            {others, 0, none}});
        if (setxattr("photo.jpg", "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            GTEST_SKIP() << "this file system keeps no ACLs";
        }
        ASSERT_EQ(mode_of("photo.jpg"), 0640U) << "the mask shows as the group bits";

        EXPECT_EQ(repair("photo.jpg"), ".");
        EXPECT_EQ(mode_of("photo.jpg"), c.expected);
        EXPECT_EQ(mode_of("photo.jpg_old.jpg"), 0640U);
    }
}

// The limits below bind root as well, so these failures are real wherever the
// tests run. They are set in a child, whose limits are its own.

TEST(FixFile, NoMemoryForTheDataLeavesTheFileAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    scratch_dir folder;
    const std::string head = junk(37) + fake_jfif();
    write_file("photo.jpg", head);
    // Sparse, and far past the limit: its damaged first block asks for the whole.
    ASSERT_EQ(truncate("photo.jpg", off_t{0xFFFFFFF0}), 0);
    const run_result run = run_in_child([] {
        const rlimit address_space{512U << 20, 512U << 20};
        setrlimit(RLIMIT_AS, &address_space);
        fix_file("photo.jpg", 0);
    });
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "Unable to allocate memory, skipping photo.jpg\n");
    struct stat st {};
    ASSERT_EQ(stat("photo.jpg", &st), 0);
    EXPECT_EQ(st.st_size, off_t{0xFFFFFFF0});
    EXPECT_EQ(read_file_head("photo.jpg", head.size()), head);
    EXPECT_EQ(walk_order(), std::vector<std::string>{"photo.jpg"}) << "only the photo";
}

TEST(FixFile, FailedWriteIsReportedAndTheFileKeepsItsBytes) {
    const std::string image = fake_jfif(4000);
    const std::string damaged = junk(37) + image;
    // Copies up to the limit go through, larger ones fail part-way.
    for (const rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{image.size() - 1}}) {
        SCOPED_TRACE(limit);
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        const run_result run = run_in_child([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit file_size{limit, limit};
            setrlimit(RLIMIT_FSIZE, &file_size);
            fix_file("photo.jpg", 0);
        });
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "Unable to write file photo_fixed.jpg, skipping: photo.jpg\n");
        EXPECT_EQ(snapshot(), files({{"photo.jpg", damaged}}));
    }
}

struct injected_failure {
    failing_call call;
    int first;
    int count;
    int error;
};

struct replace_case {
    const char* why;
    std::vector<injected_failure> failures;
    std::string expected_out;
    enum { damaged, repaired, nothing } name_holds;
    bool backup_left;  // the damaged bytes are under the backup name
    bool copy_left;    // the repaired copy stays under its own name
};

// Putting the copy in place: a link gives the backup name, then one rename
// puts the copy over the name; without the link, the first rename makes the
// backup, the second puts the copy in place and a third moves the backup back.
TEST(FixFile, PuttingTheCopyInPlaceNeverLeavesTheNameEmpty) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    const std::string copy_failed = ".photo_fixed.jpg => photo.jpg failed.\n";
    const replace_case cases[] = {
        {"the copy cannot replace the name: the backup link is removed again",
         {{failing_call::rename, 1, 1, EIO}},
         copy_failed,
         replace_case::damaged,
         false,
         true},
        // Once left unsaid; a later run would take the second name for a
        // damaged file of its own and repair it.
        {"removing the backup link fails too: the damaged bytes keep both names, and that is said",
         {{failing_call::rename, 1, 1, EIO}, {failing_call::remove, 1, 1, EIO}},
         copy_failed + "photo.jpg_old.jpg => photo.jpg failed.\n",
         replace_case::damaged,
         true,
         true},
        {"no hard links on this file system: two renames do the same",
         {{failing_call::link, 1, 1, EPERM}},
         ".",
         replace_case::repaired,
         true,
         false},
        {"the link fails for another reason: two renames do the same",
         {{failing_call::link, 1, 1, EIO}},
         ".",
         replace_case::repaired,
         true,
         false},
        {"without links the copy cannot take the name: the backup moves back",
         {{failing_call::link, 1, 1, EPERM}, {failing_call::rename, 2, 1, EIO}},
         copy_failed,
         replace_case::damaged,
         false,
         true},
        {"moving back fails too: both are kept, and both failures are told",
         {{failing_call::link, 1, 1, EPERM}, {failing_call::rename, 2, 2, EIO}},
         copy_failed + "photo.jpg_old.jpg => photo.jpg failed.\n",
         replace_case::nothing,
         true,
         true},
        {"without links the backup rename fails: the file keeps its name, nothing is moved back",
         {{failing_call::link, 1, 1, EPERM}, {failing_call::rename, 1, 1, EIO}},
         ".photo.jpg => photo.jpg_old.jpg failed.\nphoto_fixed.jpg => photo.jpg failed.\n",
         replace_case::damaged,
         false,
         true},
    };
    for (const replace_case& c : cases) {
        SCOPED_TRACE(c.why);
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        std::string out;
        int expected_failures = 0;
        {
            fail_calls_scope scope;
            for (const injected_failure& f : c.failures) {
                fail_calls(f.call, f.first, f.count, f.error);
                expected_failures += f.count;
            }
            out = repair("photo.jpg");
            EXPECT_EQ(failures_injected(), expected_failures);
        }
        EXPECT_EQ(out, c.expected_out);
        tree expected;
        if (c.name_holds != replace_case::nothing) {
            expected["photo.jpg"] = file_entry(c.name_holds == replace_case::repaired ? image : damaged);
        }
        if (c.backup_left) expected["photo.jpg_old.jpg"] = file_entry(damaged);
        if (c.copy_left) expected["photo_fixed.jpg"] = file_entry(image);
        EXPECT_EQ(snapshot(), expected);
    }
}

// Another program puts a file of its own under the photo's name after the
// backup link is made and before the copy takes the name: the copy takes it
// only from the damaged file, so the newer file keeps the name and its bytes,
// the backup stays as the only name of the damaged bytes, and both are said. Where the file system offers no
// exchange, the copy is renamed over the name as before.
TEST(FixFile, TheCopyNeverReplacesAFilePutUnderTheNameMeanwhile) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    const std::string newer = junk(50);
    {
        SCOPED_TRACE("a newer file moved in under the name");
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        write_file("newer.jpg", newer);
        fail_calls_scope scope;
        bool moved = false;
        before_call(failing_call::rename, 1, [&] { moved = rename("newer.jpg", "photo.jpg") == 0; });
        EXPECT_EQ(repair("photo.jpg"),
                  ".photo_fixed.jpg => photo.jpg failed.\nphoto.jpg_old.jpg => photo.jpg failed.\n");
        EXPECT_TRUE(moved);
        EXPECT_EQ(snapshot(),
                  files({{"photo.jpg", newer}, {"photo.jpg_old.jpg", damaged}, {"photo_fixed.jpg", image}}));
    }
    {
        // Earlier, while the copy was written and flushed: the backup was then
        // made of the newer file, which the copy of the damaged one displaced
        // to the backup name, and the run said it had repaired the photo.
        SCOPED_TRACE("a newer file moved in under the name before the backup was made");
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        write_file("newer.jpg", newer);
        fail_calls_scope scope;
        bool moved = false;
        before_call(failing_call::link, 1, [&] { moved = rename("newer.jpg", "photo.jpg") == 0; });
        EXPECT_EQ(repair("photo.jpg"), ".photo_fixed.jpg => photo.jpg failed.\n");
        EXPECT_TRUE(moved);
        EXPECT_EQ(snapshot(), files({{"photo.jpg", newer}, {"photo_fixed.jpg", image}}));
    }
    for (const int error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE("no exchange offered: " + std::to_string(error));
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        fail_calls_scope scope;
        fail_calls(failing_call::no_replace_rename, 1, 1, error);
        EXPECT_EQ(repair("photo.jpg"), ".");
        EXPECT_EQ(failures_injected(), 1);
        EXPECT_EQ(snapshot(), files({{"photo.jpg", image}, {"photo.jpg_old.jpg", damaged}}));
    }
}

// As on exFAT through exfat-fuse: no no-replace rename, no links, and a file
// that no one holds open may be numbered anew when it is looked up again.
// Both moves go onto placeholders, and the repair is done as anywhere else.
TEST(FixFile, RepairsWhereOnlyPlainRenamesAreOfferedAndClosedFilesAreNumberedAnew) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    scratch_dir folder;
    write_file("photo.jpg", damaged);
    fail_calls_scope scope;
    fail_calls(failing_call::no_replace_rename, 1, 1000, EINVAL);
    fail_calls(failing_call::link, 1, 1000, EPERM);
    renumber_closed_files();
    EXPECT_EQ(repair("photo.jpg"), ".");
    EXPECT_EQ(failures_injected(), 5) << "one link for the backup, then a no-replace rename and a link for each move";
    EXPECT_EQ(snapshot(), files({{"photo.jpg", image}, {"photo.jpg_old.jpg", damaged}}));
}

// The copy is written and flushed to the disk while another program may still
// change the photo: a download writing on under the final name once had the
// copy, cut short, take the name (the rest went to the backup) and a dot
// said for it. A file changed meanwhile in any way is passed over silently,
// as one that changed before its read is, and its copy given up.
TEST(FixFile, APhotoChangedWhileItsCopyIsWrittenIsLeftForALaterRun) {
    const std::string image = fake_jfif();
    const std::string damaged = junk(37) + image;
    const std::string rest = junk(1000, 5);
    const std::string newer = junk(50);
    struct change {
        const char* what;
        std::function<void()> make;
        std::string left;  // what photo.jpg holds afterwards
    };
    const change changes[] = {
        {"it grew", [&] { write_file("photo.jpg", damaged + rest); }, damaged + rest},
        {"it was cut to nothing", [&] { write_file("photo.jpg", ""); }, ""},
        {"another was moved in under its name", [&] { rename("newer.jpg", "photo.jpg"); }, newer},
        {"it was written over in place, to the same size",
         [&] {
             write_file("photo.jpg", junk(37, 9) + image);
             // Set apart from the first write even where the clock is coarse.
             const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
             utimensat(AT_FDCWD, "photo.jpg", later, 0);
         },
         junk(37, 9) + image},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        scratch_dir folder;
        write_file("photo.jpg", damaged);
        write_file("newer.jpg", newer);
        fail_calls_scope scope;
        bool changed = false;
        before_call(failing_call::flush, 1, [&] {
            c.make();
            changed = true;
        });
        EXPECT_EQ(repair("photo.jpg"), "");
        EXPECT_TRUE(changed);
        tree expected = files({{"photo.jpg", c.left}});
        if (c.left != newer) expected["newer.jpg"] = file_entry(newer);
        EXPECT_EQ(snapshot(), expected);
    }
}

TEST(FixFile, AFailedFlushToDiskIsAFailedWrite) {
    const std::string damaged = junk(37) + fake_jfif();
    scratch_dir folder;
    write_file("photo.jpg", damaged);
    std::string out;
    {
        fail_calls_scope scope;
        fail_calls(failing_call::flush, 1, 1000, EIO);
        out = repair("photo.jpg");
        EXPECT_EQ(failures_injected(), 1) << "flushed once, and never again after it failed";
    }
    EXPECT_EQ(out, "Unable to write file photo_fixed.jpg, skipping: photo.jpg\n");
    EXPECT_EQ(snapshot(), files({{"photo.jpg", damaged}}));
}

}  // namespace
