// Awkward and hostile input handed to the real program: each kind gets its
// documented outcome, the exact output and the exact folder afterwards, and
// nothing is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fixer.h"
#include "jpeg.h"
#include "run.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

// A candidate of `length` bytes in all, ending in `ending`.
std::string name_of_length(std::size_t length, const std::string& ending = ".jpg") {
    return std::string(length - ending.size(), 'n') + ending;
}

std::string no_extension(const std::string& name) {
    return "Unable to find extension, skipping " + name + "\n";
}

std::string cannot_open(const std::string& name) {
    return "Unable to open file, skipping " + name + "\n";
}

std::string no_backup_name(const std::string& name) {
    return "Unable to build backup name, skipping " + name + "\n";
}

// Setting up a case must not fail quietly, or the case would test nothing.
void require(bool done, const char* what) {
    if (!done) throw std::runtime_error(std::string("could not set up: ") + what);
}

// Leaves a socket named `name` in the current folder, where the file system
// can hold one; nothing listens on it.
bool make_socket(const char* name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    require(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, name, sizeof address.sun_path - 1);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// Whether a file of that name can be made here; one that is made is removed.
bool can_create(const std::string& name) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    close(fd);
    unlink(name.c_str());
    return true;
}

struct bad_input_case {
    const char* id;  // names the test
    const char* why;
    std::function<void()> make;  // fills the current folder
    // What the program writes for each file that it repairs or reports, by
    // path: "." for a repair, which also gives the file its backup. Every
    // other file must be left as it was, silently.
    std::map<std::string, std::string> said;
    // Why the case cannot be shown with the Windows program under Wine, if it cannot.
    const char* not_under_wine = nullptr;
    // Why it cannot be shown on exFAT, or on NTFS, through FUSE in the time of a test run, if it cannot.
    const char* not_on_exfat = nullptr;
    const char* not_on_ntfs = nullptr;
};

// The program's whole output for `said`, in the order in which the walk meets
// the files.
std::string expected_output(const std::map<std::string, std::string>& said) {
    std::string out = banner;
    std::size_t met = 0;
    for (const std::string& path : expected_walk_order()) {
        const auto found = said.find(path);
        if (found == said.end()) continue;
        out += found->second;
        ++met;
    }
    EXPECT_EQ(met, said.size()) << "a path in the expectations names no file";
    return as_written(out);
}

// Names with bytes of 0x80 and above, as each file system takes them.
bad_input_case high_bytes_case(const std::string& damaged) {
    // Names in UTF-8 are taken everywhere. Other bytes of 0x80 and above are
    // kept as they are where a name may be any bytes; a file system that
    // stores names in UTF-16 (exFAT, NTFS) refuses them.
    const std::map<std::string, std::string> utf8_names = {
        {"\xC3\xA9t\xC3\xA9.jpg", "."},
        {"\xC3\xA9.jpg\xC3\xA9.jpg", "."},                                   // split at the first .jpg
        {"\xC3\x89T\xC3\x89S.JPG", no_extension("\xC3\x89T\xC3\x89S.JPG")},  // no exact extension
        {"photo.jp\xC3\xA7", ""},                                            // no 'g' at the end
    };
    const std::map<std::string, std::string> other_byte_names = {
        {"caf\xE9.jpg", "."},                              // Latin-1
        {"\x80\xFF.jpg", "."},                             // neither
        {"\xE9.jpg\xE9.jpg", "."},                         // split at the first .jpg
        {"\xC9T\xC9.JPG", no_extension("\xC9T\xC9.JPG")},  // no exact extension
        {"photo.jp\xE7", ""},                              // 0xE7 is no 'g'
        {"photo.\xEApg", ""},                              // 0xEA is no 'j'
    };
    const bool any_bytes = scratch_file_system().any_byte_names;
    std::map<std::string, std::string> high_said;
    for (const auto* names : {&utf8_names, &other_byte_names}) {
        if (names == &other_byte_names && !any_bytes) continue;
        for (const auto& [name, said] : *names) {
            if (!said.empty()) high_said[name] = said;
        }
    }
    return {"HighBytesInNames", "names with bytes of 0x80 and above are used and printed as they are",
            [damaged, utf8_names, other_byte_names, any_bytes] {
                for (const auto& [name, said] : utf8_names) write_file(name, damaged);
                for (const auto& [name, said] : other_byte_names) {
                    if (any_bytes) {
                        write_file(name, damaged);
                    } else {
                        require(!can_create(name), "a name that is not UTF-8 is refused");
                    }
                }
            },
            high_said,
            "Wine reads Linux names as UTF-8, so bytes that are not UTF-8 do not reach "
            "the program as they stand on disk; NamesInManyScripts has UTF-8 names"};
}

// FIFOs, sockets and links named *.jpg, where the file system has them.
bad_input_case special_files_case(const std::string& damaged) {
    // Where the file system has no such files, making them fails, and the
    // walk meets only the folder.
    const file_system_traits& offered = scratch_file_system();
    std::map<std::string, std::string> special_said = {{"real/photo.jpg", "."}};
    if (offered.special_files) {
        special_said["pipe.jpg"] = cannot_open("pipe.jpg");
        special_said["socket.jpg"] = cannot_open("socket.jpg");
    }
    if (offered.symbolic_links) {
        for (const char* link : {"dangling.jpg", "album.jpg", "linked.jpg"}) special_said[link] = cannot_open(link);
    }
    return {"SpecialFilesAndLinks", "a FIFO, a socket and links named *.jpg are never read from, nor followed",
            [damaged, offered] {
                fs::create_directories("real");
                write_file("real/photo.jpg", damaged);
                // Opened for reading, the FIFO would block.
                const bool fifo_made = mkfifo("pipe.jpg", 0600) == 0;
                require(fifo_made == offered.special_files, "pipe.jpg, where FIFOs are offered");
                require(make_socket("socket.jpg") == offered.special_files, "socket.jpg, where sockets are offered");
                const bool linked = symlink("missing.jpg", "dangling.jpg") == 0;
                require(linked == offered.symbolic_links, "dangling.jpg, where links are offered");
                if (!linked) return;
                require(symlink("real", "album.jpg") == 0, "album.jpg");  // a link to a directory
                require(symlink("real/photo.jpg", "linked.jpg") == 0, "linked.jpg");
            },
            special_said, "FIFOs, sockets and symbolic links are POSIX files; Windows has none of them"};
}

std::vector<bad_input_case> bad_input_cases() {
    const std::string image = fake_jfif(16);
    const std::string damaged = junk(37) + image;
    const std::string sig = jfif_signature();
    std::vector<bad_input_case> cases;

    // Where the file system folds case, "EMPTY.JPG" is "empty.jpg" again.
    std::map<std::string, std::string> empty_said;
    if (!scratch_file_system().folds_case) empty_said["EMPTY.JPG"] = no_extension("EMPTY.JPG");
    cases.push_back({"EmptyFiles", "empty files are passed over silently, unless the name is wrong first",
                     [] {
                         write_file("empty.jpg", "");
                         write_file(".jpg", "");
                         write_file("EMPTY.JPG", "");
                     },
                     empty_said});

    cases.push_back({"OneToNineBytes",
                     "files of 1 to 9 bytes hold no header: left alone, whatever they hold",
                     [sig] {
                         for (std::size_t n = 1; n <= 9; ++n) {
                             const std::string count = std::to_string(n);
                             write_file("start" + count + ".jpg", sig.substr(0, n));  // the header's first n bytes
                             write_file("end" + count + ".jpg", sig.substr(10 - n));  // its last n bytes
                             write_file("junk" + count + ".jpg", junk(n, static_cast<unsigned>(n)));
                             write_file("ff" + count + ".jpg", std::string(n, '\xFF'));
                         }
                     },
                     {}});

    const std::string ends_with_header = junk(3) + sig;
    cases.push_back({"HeaderCutOff",
                     "a header cut off at the end does not count; one that just fits does",
                     [sig, image, ends_with_header] {
                         write_file("cut.jpg", junk(37) + sig.substr(0, 9));
                         write_file("sound_then_cut.jpg", image + sig.substr(0, 9));
                         write_file("fits.jpg", ends_with_header);
                     },
                     {{"fits.jpg", "."}}});

    cases.push_back(high_bytes_case(damaged));

    // What users download from web sites and cameras name in their own language.
    cases.push_back({"NamesInManyScripts",
                     "names in Japanese, Cyrillic, Greek, emoji and accented Latin, of files and of "
                     "folders, are used and printed in UTF-8 byte for byte",
                     [damaged, image] {
                         fs::create_directories("休暇 2024/Москва 🌅");
                         fs::create_directories("Ελλάδα");
                         fs::create_directories(".隠し");
                         write_file("写真.jpg", damaged);
                         write_file("Отпуск.jpg", damaged);
                         write_file("Διακοπές.jpg", damaged);
                         write_file("🌅 sunset.jpg", damaged);
                         write_file("café crème.jpg", damaged);
                         write_file("Ünïcödé.jpg", image);  // sound
                         write_file("夜景.JPG", damaged);   // no exact extension
                         write_file("ФОТО.JPG", damaged);
                         write_file("naïve.jpeg", damaged);  // not a candidate
                         write_file("Ελλάδα/Σαντορίνη.jpg", damaged);
                         write_file("Ελλάδα/θάλασσα.jpg", image);
                         write_file("休暇 2024/海.jpg", damaged);
                         write_file("休暇 2024/山.jpg", image);
                         write_file("休暇 2024/Москва 🌅/Красная площадь.jpg", damaged);
                         write_file("休暇 2024/Москва 🌅/😀.JPG", damaged);
                         write_file(".隠し/写真.jpg", damaged);  // in a dot folder
                     },
                     {{"写真.jpg", "."},
                      {"Отпуск.jpg", "."},
                      {"Διακοπές.jpg", "."},
                      {"🌅 sunset.jpg", "."},
                      {"café crème.jpg", "."},
                      {"夜景.JPG", no_extension("夜景.JPG")},
                      {"ФОТО.JPG", no_extension("ФОТО.JPG")},
                      {"Ελλάδα/Σαντορίνη.jpg", "."},
                      {"休暇 2024/海.jpg", "."},
                      {"休暇 2024/Москва 🌅/Красная площадь.jpg", "."},
                      {"休暇 2024/Москва 🌅/😀.JPG", no_extension("😀.JPG")}}});

    // The backup name is 8 bytes longer, and no entry may have more than 255.
    const std::string exact_then_upper = "a.jpg" + std::string(241, 'x') + ".JPG";  // 250 bytes
    // Windows reaches a relative name only while its full path is shorter
    // than 260 characters, which that of a 255-byte backup name is only in a
    // drive's root: there the longest that can be repaired depends on the
    // folder (EndToEnd.OnWindowsAPhotoWhoseBackupPathIsTooLongIsLeftAsSaid).
    const std::string longest = name_of_length(247);
    std::map<std::string, std::string> long_names = {
        {longest, fixer_is_windows ? no_backup_name(longest) : "."},  // the longest that can be repaired
        {name_of_length(255, ".JPG"), no_extension(name_of_length(255, ".JPG"))},
        {exact_then_upper, no_backup_name(exact_then_upper)},
    };
    for (std::size_t length = 250; length <= 255; ++length) {
        long_names[name_of_length(length)] = no_backup_name(name_of_length(length));
    }
    // Where case is folded, the longest ".jpg" name and the ".JPG" one are
    // one name: only the ".JPG" one is made.
    if (scratch_file_system().folds_case) long_names.erase(name_of_length(255));
    cases.push_back({"NamesOf250To255Bytes",
                     "names of 250 to 255 bytes have no room for their backup name, which only a damaged "
                     "file needs",
                     [damaged, image, long_names] {
                         for (const auto& [name, said] : long_names) write_file(name, damaged);
                         write_file(std::string(250, 's') + ".jpg", image);
                         write_file(std::string(251, 'c') + ".jpg", without_jfif_header(image));
                     },
                     long_names});

    // Copies made on other systems can hold folders whose names end in a dot
    // or a space. Windows drops those from a name, so "album." would lead it
    // into "album", which would be walked twice and "album." never: there
    // such a folder is passed over. Elsewhere each name reaches its own folder.
    const auto trimmed_said = [](const char* folder) {
        return fixer_is_windows ? std::string("Unable to enter directory, skipping ") + folder + "\n" : ".";
    };
    cases.push_back({"FolderNamesThatWindowsTrims",
                     "folders whose names end in dots or spaces, beside one without, are never taken for it",
                     [damaged] {
                         for (const char* folder : {"album", "album.", "album ", "album.. ."}) {
                             fs::create_directory(folder);
                             write_file(std::string(folder) + "/a.jpg", damaged);
                         }
                     },
                     {{"album/a.jpg", "."},
                      {"album./a.jpg", trimmed_said("album.")},
                      {"album /a.jpg", trimmed_said("album ")},
                      {"album.. ./a.jpg", trimmed_said("album.. .")}}});

    cases.push_back(special_files_case(damaged));

    const int many = 20000;
    std::map<std::string, std::string> all_repaired;
    for (int i = 0; i < many; ++i) all_repaired["img" + std::to_string(i) + ".jpg"] = ".";
    cases.push_back(
        {"TwentyThousandCandidates", "20,000 damaged candidates in one directory: each repaired exactly once",
         [image, many] {
             for (int i = 0; i < many; ++i) {
                 write_file("img" + std::to_string(i) + ".jpg", junk(1 + i % 40, static_cast<unsigned>(i)) + image);
             }
         },
         all_repaired,
         "Wine matches each name it is given against the whole folder, ignoring case, "
         "so 20,000 files take it most of an hour; a folder of 600 is repaired under "
         "Wine instead",
         "exfat-fuse looks each name up by reading the folder from its start, so 20,000 "
         "files and their backups take it over ten minutes; a folder of 600 is repaired "
         "there instead",
         "ntfs-3g serves each of the 20,000 copies' calls and flushes through FUSE, which "
         "takes it 80 s on two CPUs alone and nearly 7 minutes beside the other kinds of "
         "file system; a folder of 600 is repaired there instead"});
    return cases;
}

// Test listings show the case by its id rather than as raw bytes.
void PrintTo(const bad_input_case& c, std::ostream* out) {
    *out << c.id;
}

class BadInputKind : public ::testing::TestWithParam<bad_input_case> {};

TEST_P(BadInputKind, GetsItsDocumentedOutcome) {
    const bad_input_case& c = GetParam();
    if (fixer_is_windows && c.not_under_wine != nullptr) GTEST_SKIP() << c.not_under_wine;
    if (std::strcmp(scratch_file_system().kind, "exfat") == 0 && c.not_on_exfat != nullptr) {
        GTEST_SKIP() << c.not_on_exfat;
    }
    if (std::strcmp(scratch_file_system().kind, "ntfs") == 0 && c.not_on_ntfs != nullptr) {
        GTEST_SKIP() << c.not_on_ntfs;
    }
    SCOPED_TRACE(c.why);
    scratch_dir folder;
    c.make();
    tree expected = snapshot();
    for (const auto& [path, out] : c.said) {
        if (out == ".") expect_repaired(expected, path, read_file(path));
    }
    const std::string output = expected_output(c.said);

    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, output);
    EXPECT_EQ(snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(BadInput, BadInputKind, ::testing::ValuesIn(bad_input_cases()),
                         [](const ::testing::TestParamInfo<bad_input_case>& info) { return info.param.id; });

// Files this large are checked by size and by their first bytes: reading them
// whole would take gigabytes.
TEST(BadInput, FilesOf4GiBOrMoreAreSkippedWhole) {
    scratch_dir folder;
    const std::string head = junk(37) + fake_jfif();
    const off_t four_gib = off_t{1} << 32;
    // Sparse: the low 32 bits of the first size are 0; those of the second
    // cover the damaged head exactly, enough for a wrong repair.
    const std::map<std::string, off_t> huge = {{"huge.jpg", four_gib},
                                               {"huge_head.jpg", four_gib + static_cast<off_t>(head.size())}};
    for (const auto& [name, size] : huge) {
        write_file(name, head);
        ASSERT_EQ(truncate(name.c_str(), size), 0);
    }
    const std::string damaged = junk(37) + fake_jfif();
    write_file("small.jpg", damaged);

    const std::string output = expected_output({
        {"huge.jpg", "Unable to handle a file of 4 GiB or more, skipping huge.jpg\n"},
        {"huge_head.jpg", "Unable to handle a file of 4 GiB or more, skipping huge_head.jpg\n"},
        {"small.jpg", "."},
    });
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, output);

    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"huge.jpg", "huge_head.jpg", "small.jpg", "small.jpg_old.jpg"}));
    for (const auto& [name, size] : huge) {
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, size) << name;
        EXPECT_EQ(read_file_head(name, head.size()), head) << name;
    }
    EXPECT_EQ(read_file("small.jpg_old.jpg"), damaged);
}

// Just under 4 GiB: the size fits, the memory does not. The Linux program
// gets a limit on its address space from the test, which binds root too; the
// 32-bit Windows program could never have so much in one block, and Wine
// itself would not start under such a limit.
TEST(BadInput, AFileTooLargeForMemoryIsSkippedUnlessItIsSound) {
    struct too_large_case {
        const char* what;
        std::string head;
        std::string said;
    };
    const std::vector<too_large_case> cases = {
        // Junk ahead of the header: the whole file would have to be held to cut it.
        {"damaged", junk(37) + fake_jfif(), "Unable to allocate memory, skipping big.jpg\n"},
        // A JPEG from its first byte: its first block tells that, and the rest is never needed.
        {"sound", fake_jfif(), ""},
    };
    for (const too_large_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir folder;
        write_file("big.jpg", c.head);
        ASSERT_EQ(truncate("big.jpg", off_t{0xFFFFFFFF}), 0);
        run_options options;
        options.before_start = [] {
            if (fixer_is_windows) return;
#if defined(__SANITIZE_ADDRESS__)
            // AddressSanitizer reserves far more address space than such a limit
            // allows; its own cap on one allocation stands in for it.
            const char* given = std::getenv("ASAN_OPTIONS");
            const std::string asan = std::string(given != nullptr ? given : "") +
                                     ":allocator_may_return_null=1:max_allocation_size_mb=1024";
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
#else
            const rlimit address_space{1U << 30, 1U << 30};
            setrlimit(RLIMIT_AS, &address_space);
#endif
        };
        const run_result run = run_program(fixer_command(), folder.path(), options);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, as_written(banner + c.said));
        struct stat st;
        ASSERT_EQ(stat("big.jpg", &st), 0);
        EXPECT_EQ(st.st_size, off_t{0xFFFFFFFF});
        EXPECT_EQ(read_file_head("big.jpg", c.head.size()), c.head);
        EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1) << "only big.jpg";
    }
}

// A fresh NTFS image, mounted with ntfs-3g on the folder `path` for the
// object's lifetime. NTFS takes 255 UTF-16 units in a name, so names of more
// than 255 UTF-8 bytes can be made there, which Linux's own file systems refuse.
class ntfs_volume {
  public:
    explicit ntfs_volume(const std::string& folder) : folder_(folder), path_(folder + "/volume") {
        const std::string image = folder + "/ntfs.img";
        fs::create_directory(path_);
        write_file(image, "");
        require(truncate(image.c_str(), off_t{16} << 20) == 0, "the image's size");
        const run_result made = run_program({"sh", "-c", R"(mkntfs -F -Q -q "$0" 2>&1)", image}, folder);
        require(made.exit_status == 0, "mkntfs");
        const run_result mounted = run_program({"sh", "-c", R"(ntfs-3g "$0" "$1" 2>&1)", image, path_}, folder);
        require(mounted.exit_status == 0, "ntfs-3g");
        mounted_ = true;
    }
    // Leaves the volume first: a volume in use cannot be unmounted.
    ~ntfs_volume() {
        if (chdir(folder_.c_str()) == 0 && mounted_) run_program({"umount", path_}, "/");
    }
    ntfs_volume(const ntfs_volume&) = delete;
    ntfs_volume& operator=(const ntfs_volume&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

    // Why no volume can be made here, or nullptr when one can.
    static const char* cannot_make() {
        if (geteuid() != 0) return "mounting an NTFS image needs root";
        if (access("/dev/fuse", R_OK | W_OK) != 0) return "ntfs-3g needs /dev/fuse, which is missing";
        if (run_program({"sh", "-c", "command -v mkntfs && command -v ntfs-3g"}, "/").exit_status != 0) {
            return "mkntfs and ntfs-3g (Debian's ntfs-3g) are not installed";
        }
        return nullptr;
    }

  private:
    std::string folder_;
    std::string path_;
    bool mounted_ = false;
};

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A name of more than 259 bytes does not fit the listing's name field. On
// Windows it arrives cut short (under Wine: as many whole characters as fit,
// with no end), and one of 257 to 259 bytes cannot be told from such a cut:
// the program names each of them by its beginning and passes it over, since
// part of a name could be the whole name of another entry. On Linux the
// listing passes over a name that does not fit, silently, and uses the rest.
TEST(BadInput, NamesTooLongForTheListingAreNeverActedOn) {
    if (const char* why = ntfs_volume::cannot_make()) GTEST_SKIP() << why;
    scratch_dir folder;
    const ntfs_volume volume(folder.path());
    ASSERT_EQ(chdir(volume.path().c_str()), 0);
    const std::string damaged = junk(37) + fake_jfif(16);
    const std::string kanji = "写";                                     // 3 bytes in UTF-8, one UTF-16 unit
    const std::string other_kanji = "真";                               // listed after every name made of the first
    const std::string accent = "é";                                     // 2 bytes
    const std::string long_photo = repeated(other_kanji, 86) + ".jpg";  // 262 bytes: cut
    const std::string exact_photo = repeated(accent, 128) + ".jpg";     // 260 bytes: cut, its end lost
    const std::string doubtful_photo = repeated(accent, 127) + ".jpg";  // 258 bytes: whole, but cannot be told
    const std::string fitting_photo = repeated(kanji, 84) + ".jpg";     // 256 bytes: surely whole
    // Listed right after the shorter folder, the longer one's name is cut
    // under Wine where the shorter one's ends, whose end is still there: what
    // arrives is the shorter folder's whole name.
    const std::string long_folder = repeated(kanji, 87) + "x";  // 262 bytes
    const std::string short_folder = repeated(kanji, 86);       // 258 bytes
    for (const std::string& name : {long_photo, exact_photo, doubtful_photo, fitting_photo}) write_file(name, damaged);
    for (const std::string& name : {long_folder, short_folder}) {
        fs::create_directory(name);
        write_file(name + "/inner.jpg", damaged);
    }
    write_file("plain.jpg", damaged);
    write_file("写真.jpg", damaged);
    const auto cannot_handle = [](const std::string& beginning) {
        return "Unable to handle a name this long, skipping " + beginning + "...\n";
    };

    std::map<std::string, std::string> said;  // by path; "" for silence
    said["plain.jpg"] = ".";
    said["写真.jpg"] = ".";
    said[fitting_photo] = no_backup_name(fitting_photo);
    if (fixer_is_windows) {
        // Shown: the whole characters among the first 256 bytes.
        said[long_photo] = cannot_handle(repeated(other_kanji, 85));
        said[exact_photo] = cannot_handle(repeated(accent, 128));
        said[doubtful_photo] = cannot_handle(repeated(accent, 127) + ".j");
        said[long_folder + "/inner.jpg"] = cannot_handle(repeated(kanji, 85));
        said[short_folder + "/inner.jpg"] = cannot_handle(repeated(kanji, 85));
    } else {
        said[long_photo] = "";
        said[exact_photo] = "";
        said[doubtful_photo] = no_backup_name(doubtful_photo);
        said[long_folder + "/inner.jpg"] = "";
        said[short_folder + "/inner.jpg"] = ".";
    }
    tree expected = snapshot();
    for (const auto& [path, out] : said) {
        if (out == ".") expect_repaired(expected, path, read_file(path));
    }
    const std::string output = expected_output(said);

    const run_result run = run_fixer(volume.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, output);
    EXPECT_EQ(snapshot(), expected);
}

// Like snapshot(), but reached one level at a time by bare names, so that it
// works below the depth at which a whole path is too long for the system.
tree snapshot_by_descent(const std::string& prefix = "") {
    tree entries;
    std::vector<std::string> directories;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && !entry.is_symlink()) {
            entries[prefix + name] = dir_entry();
            directories.push_back(name);
        } else {
            entries[prefix + name] = file_entry(read_file(name));
        }
    }
    for (const std::string& name : directories) {
        require(chdir(name.c_str()) == 0, "enter a level");
        entries.merge(snapshot_by_descent(prefix + name + "/"));
        require(chdir("..") == 0, "leave a level");
    }
    return entries;
}

// Removes a tree too deep for whole paths; the throw-away folder's own
// clean-up works by whole paths.
struct deep_tree_removal {
    std::string folder;
    std::string top;
    ~deep_tree_removal() { run_program({"rm", "-rf", "--", top}, folder); }
};

TEST(BadInput, DirectoriesThreeHundredLevelsDeepAreWalkedToTheBottom) {
    if (fixer_is_windows) {
        GTEST_SKIP() << "Windows refuses a current folder longer than 260 characters, but Wine "
                        "accepts it and then fails inside its own loader";
    }
    scratch_dir folder;
    const int depth = 300;
    // 16 bytes a level: the deepest paths are longer than a whole path may be.
    const auto level = [](int i) {
        std::string name = "level-" + std::to_string(1000 + i) + "-deeper";
        return name.substr(0, 15);
    };
    deep_tree_removal removal{folder.path(), level(1)};
    const std::string image = fake_jfif(16);
    std::map<std::string, std::string> damaged_at;  // by path
    std::string path;
    for (int i = 1; i <= depth; ++i) {
        require(mkdir(level(i).c_str(), 0755) == 0, "mkdir");
        require(chdir(level(i).c_str()) == 0, "chdir");
        path += level(i) + "/";
        if (i % 25 == 0 || i == depth) {
            const std::string bytes = junk(static_cast<std::size_t>(i), static_cast<unsigned>(i)) + image;
            write_file("photo.jpg", bytes);
            write_file("sound.jpg", image);
            damaged_at[path + "photo.jpg"] = bytes;
        }
    }
    require(mkdir(".hidden", 0755) == 0, "mkdir .hidden");
    write_file(".hidden/photo.jpg", junk(5) + image);  // at the bottom, but in a dot directory
    ASSERT_GT(path.size(), std::size_t{PATH_MAX}) << "the tree must be deeper than a whole path can reach";
    require(chdir(folder.path().c_str()) == 0, "back to the top");

    tree expected = snapshot_by_descent();
    for (const auto& [photo, bytes] : damaged_at) expect_repaired(expected, photo, bytes);
    const run_result run = run_fixer(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, as_written(banner + std::string(damaged_at.size(), '.')));
    EXPECT_EQ(snapshot_by_descent(), expected);
}

}  // namespace
