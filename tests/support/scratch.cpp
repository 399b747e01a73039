/*
 * Gives tests a private working folder, whole-file reads and writes, and two ways to look at a
 * tree: a map of what it holds and the order in which a walk should meet its files. A scratch_dir
 * moves the whole process into its folder, so relative paths used by the other functions resolve
 * there until it is destroyed. The current directory is shared by all threads, and nested
 * scratch_dirs must end in reverse order. Both walk_order functions share one recursion and differ
 * in whether each listing is sorted first.
 */
#include "scratch.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale is POSIX, not C++
#include <unistd.h>
#include <wctype.h>  // NOLINT(modernize-deprecated-headers): towupper_l is POSIX, not C++

namespace fs = std::filesystem;

fs::path scratch_root() {
    const char* chosen = std::getenv("KORVEL_TEST_SCRATCH");
    // A variable that is set but empty counts as unset; taken as a path, it would put the new
    // folder in the current directory.
    return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::temp_directory_path();
}

scratch_dir::scratch_dir() {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) throw std::runtime_error("getcwd failed");
    previous_ = here;
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string and
    // afterwards holds the real name.
    std::string pattern = (scratch_root() / "korvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("cannot enter " + path_);
}

scratch_dir::~scratch_dir() {
    // Going back comes first: a relative path_ was made from previous_ and resolves only there. If
    // the way back is gone, the folder is left in place.
    if (chdir(previous_.c_str()) != 0) return;
    // With an error code remove_all reports failure without a filesystem_error, which must not
    // leave a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string read_file_head(const std::string& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    // A short file makes read() set the fail state, yet gcount() still tells how many bytes came.
    // A file that cannot be opened gives an empty string, where read_file throws.
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Data may sit in the stream's buffer until the flush, so the check comes after it; a failed
    // open or write shows here too.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string file_entry(const std::string& bytes) {
    // The prefix keeps contents apart from the other kinds: a file holding "dir" is recorded as
    // "file dir".
    return "file " + bytes;
}
std::string dir_entry() {
    return "dir";
}
std::string link_entry(const std::string& target) {
    return "link to " + target;
}
std::string fifo_entry() {
    return "fifo";
}
std::string socket_entry() {
    return "socket";
}

tree snapshot(const std::string& root) {
    tree entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        // The link's own status, since status() would describe its target and fail to show the
        // link.
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            entries[name] = link_entry(fs::read_symlink(entry.path()).string());
        } else if (fs::is_directory(status)) {
            // Pipes and sockets are told apart before the last branch, because opening a pipe to
            // read would wait for a writer.
            entries[name] = dir_entry();
        } else if (fs::is_fifo(status)) {
            entries[name] = fifo_entry();
        } else if (fs::is_socket(status)) {
            entries[name] = socket_entry();
        } else {
            entries[name] = file_entry(read_file(entry.path().string()));
        }
    }
    return entries;
}

namespace {

// The character that starts at `name[at]` if it is UTF-8, and how many bytes
// it takes; a byte that starts no UTF-8 character stands for itself.
std::pair<char32_t, std::size_t> utf8_character(const std::string& name, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
    const unsigned char lead = byte(at);
    const std::size_t length = lead < 0x80         ? 1
                               : lead >> 5 == 0x6  ? 2
                               : lead >> 4 == 0xE  ? 3
                               : lead >> 3 == 0x1E ? 4
                                                   : 0;
    // Taking one byte for a bad or cut-off sequence keeps the caller moving forward.
    if (length == 0 || at + length > name.size()) return {lead, 1};
    // The mask strips the length bits from the lead. For C3 A9, length 2 gives 0x1F, so C3 leaves
    // 3, and (3 << 6) | 0x29 is U+00E9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(at + i) >> 6 != 0x2) return {lead, 1};
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    return {c, length};
}

// `name` as Windows (and Wine) compare names to list a folder in order: in
// UTF-16 units, each letter of the Basic Multilingual Plane in upper case.
std::u16string folded(const std::string& name) {
    // Made once and kept for the process; where it cannot be made, only a to z are folded.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::u16string units;
    for (std::size_t at = 0; at < name.size();) {
        const auto [c, length] = utf8_character(name, at);
        at += length;
        if (c >= 0x10000) {
            // A surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D and DE00. Such names
            // therefore sort before those with units from E000 up.
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else if (unicode != nullptr) {
            units.push_back(static_cast<char16_t>(towupper_l(static_cast<wint_t>(c), unicode)));
        } else {
            units.push_back(static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        }
    }
    return units;
}

bool before_when_folded(const fs::directory_entry& a, const fs::directory_entry& b) {
    const std::string x = a.path().filename().string();
    const std::string y = b.path().filename().string();
    const std::u16string fx = folded(x);
    const std::u16string fy = folded(y);
    // Names equal after folding, such as "A.jpg" and "a.jpg", are ordered by their bytes, so the
    // result does not depend on the listing.
    return fx != fy ? fx < fy : x < y;
}

void walk_order_below(const fs::path& root, const fs::path& dir, bool sorted, std::vector<std::string>& paths) {
    std::vector<fs::directory_entry> entries(fs::directory_iterator(root / dir), {});
    if (sorted) std::sort(entries.begin(), entries.end(), before_when_folded);
    for (const fs::directory_entry& entry : entries) {
        const fs::path path = dir / entry.path().filename();
        // is_directory() follows links, so a link to a folder needs the second test to be listed
        // as an entry and not entered.
        if (!entry.is_directory() || entry.is_symlink()) {
            paths.push_back(path.string());
        } else if (path.filename().string()[0] != '.') {
            walk_order_below(root, path, sorted, paths);
        }
    }
}

}  // namespace

std::vector<std::string> walk_order(const std::string& root) {
    std::vector<std::string> paths;
    walk_order_below(root, "", false, paths);
    return paths;
}

std::vector<std::string> walk_order_sorted_by_folded_name(const std::string& root) {
    std::vector<std::string> paths;
    walk_order_below(root, "", true, paths);
    return paths;
}
