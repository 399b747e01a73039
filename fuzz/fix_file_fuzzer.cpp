// The repair of one file with fuzzed bytes and a fuzzed name, each in a folder
// of its own, with what the user must be able to rely on checked afterwards:
//   - the file's original bytes still exist, under its name or its backup name;
//   - the name holds either the original bytes or the complete repaired ones;
//   - a repaired copy left under its own name is named by a message;
//   - nothing else appears, and files already there are untouched;
//   - the output is only the tool's own messages and its dot;
//   - a file with nothing to cut is left alone silently, whatever is in its way;
//   - with nothing in the way, a damaged file is repaired; on a full disk, it
//     is left as it was, with a message.
//
// Input: a flags byte, a name-length byte, the name's bytes, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repair.h"

namespace {

const std::string signature("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
const std::string older_backup = "a backup from an earlier run";
const std::string older_copy = "a copy from an earlier run whose renames failed";
constexpr std::size_t longest_name = 255;

// The flags byte. Its top three bits, plus one, say by how many bytes the
// room on the disk falls short. The bits of value 4 and 8 are not used: the
// repair measures the file itself.
enum flags : std::uint8_t {
    backup_taken = 1,  // a file already bears the backup name
    copy_taken = 2,    // a file already bears the repaired copy's name
    disk_full = 16,    // the repaired copy does not fit: writing it fails part-way
};

struct scenario {
    std::uint8_t flags = 0;
    std::string name;
    std::string bytes;
    std::uint32_t shortfall = 0;
    // What the repair should make of it.
    std::string copy;  // empty when the name has no exact ".jpg"
    std::string backup;
    std::size_t offset = 0;  // of the first header; 0 for none
    std::string repaired;    // the bytes from that header on
};

// A name that one directory entry can bear: no '/', no zero byte, neither "."
// nor "..", 1 to 255 bytes.
std::string entry_name(std::string raw) {
    for (char& c : raw) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (raw.empty() || raw == "." || raw == "..") raw += "_";
    return raw.substr(0, longest_name);
}

scenario decode(const std::uint8_t* data, std::size_t size) {
    scenario s;
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.size() < 2) return s;
    s.flags = static_cast<std::uint8_t>(input[0]);
    const std::size_t name_length = static_cast<unsigned char>(input[1]);
    s.name = entry_name(input.substr(2, name_length));
    s.bytes = input.size() > 2 + name_length ? input.substr(2 + name_length) : std::string();
    s.shortfall = (s.flags >> 5) + 1U;

    const std::size_t split = s.name.find(".jpg");
    if (split != std::string::npos) s.copy = s.name.substr(0, split) + "_fixed" + s.name.substr(split);
    s.backup = s.name + "_old.jpg";
    // A file that begins as a JPEG has nothing to cut.
    const bool begins_as_jpeg = s.bytes.compare(0, 3, "\xFF\xD8\xFF") == 0;
    if (!begins_as_jpeg) {
        const std::size_t found = s.bytes.find(signature);
        s.offset = found == std::string::npos ? 0 : found;
    }
    if (s.offset > 0) s.repaired = s.bytes.substr(s.offset);
    return s;
}

void print_escaped(const std::string& bytes) {
    for (unsigned char c : bytes) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
    std::fprintf(stderr, "\n");
}

[[noreturn]] void fail(const scenario& s, const std::string& what, const std::string& out) {
    std::fprintf(stderr, "fix_file broke a promise: %s\n  name (%zu bytes): ", what.c_str(), s.name.size());
    print_escaped(s.name);
    std::fprintf(stderr, "  flags %u, %zu bytes, header at %zu\n  output: ", s.flags, s.bytes.size(), s.offset);
    print_escaped(out);
    std::abort();
}

bool write_whole(const std::string& name, const std::string& bytes) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && whole;
}

std::string read_whole(const char* name) {
    std::string bytes;
    const int fd = open(name, O_RDONLY);
    if (fd < 0) std::abort();
    char chunk[65536];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return bytes;
}

// Every entry of the current folder with its bytes. Anything but a plain file
// fails the run, as the repair never makes one.
std::map<std::string, std::string> folder_contents(const scenario& s) {
    std::map<std::string, std::string> contents;
    DIR* dir = opendir(".");
    if (dir == nullptr) std::abort();
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (lstat(entry->d_name, &st) != 0 || !S_ISREG(st.st_mode)) fail(s, "made something not a plain file", name);
        contents[name] = read_whole(entry->d_name);
    }
    closedir(dir);
    return contents;
}

// Every output that the tool may write for this one file.
std::set<std::string> documented_outputs(const scenario& s) {
    std::set<std::string> outputs = {
        "",
        "Unable to find extension, skipping " + s.name + "\n",
        "Unable to allocate memory, skipping " + s.name + "\n",
        "Unable to open file, skipping " + s.name + "\n",
        "Unable to build backup name, skipping " + s.name + "\n",
    };
    if (s.copy.empty()) return outputs;
    outputs.insert("Unable to create file " + s.copy + ", skipping: " + s.name + "\n");
    outputs.insert("Unable to write file " + s.copy + ", skipping: " + s.name + "\n");
    const std::string to_backup = s.name + " => " + s.backup + " failed.\n";
    const std::string to_name = s.copy + " => " + s.name + " failed.\n";
    const std::string back = s.backup + " => " + s.name + " failed.\n";
    for (const std::string& moves : {std::string(), to_backup, to_backup + to_name, to_name, to_name + back}) {
        outputs.insert("." + moves);
    }
    return outputs;
}

// With nothing in the way, the outcome is fixed: the file is left alone, its
// copy reported and removed, or it is repaired. `entries` is how many the
// folder holds afterwards.
void check_unhindered(const scenario& s, const std::string& out, std::size_t entries, bool name_original,
                      bool name_repaired, bool backed_up) {
    if (s.offset == 0) {
        if (!out.empty() || !name_original || entries != 1)
            fail(s, "a file with nothing to cut was not left alone", out);
    } else if ((s.flags & disk_full) != 0) {
        if (out != "Unable to write file " + s.copy + ", skipping: " + s.name + "\n" || !name_original ||
            entries != 1) {
            fail(s, "a copy that did not fit was not reported and removed", out);
        }
    } else if (out != "." || !name_repaired || !backed_up || entries != 2) {
        fail(s, "a damaged file with nothing in the way was not repaired", out);
    }
}

// What the folder holds under `entry` afterwards, or nullptr for nothing.
const std::string* entry_in(const std::map<std::string, std::string>& after, const std::string& entry) {
    const auto found = after.find(entry);
    return found == after.end() ? nullptr : &found->second;
}

// Nothing but the file, its backup and its copy is left, and what was already
// in the way is left as it was.
void check_neighbours(const scenario& s, const std::string& out, const std::map<std::string, std::string>& after,
                      bool backup_occupied, bool copy_occupied) {
    for (const auto& [entry, bytes] : after) {
        if (entry != s.name && entry != s.backup && entry != s.copy) fail(s, "left a stray entry", out);
    }
    const std::string* older = entry_in(after, s.backup);
    if (backup_occupied && (older == nullptr || *older != older_backup)) fail(s, "changed the older backup", out);
    older = entry_in(after, s.copy);
    if (copy_occupied && (older == nullptr || *older != older_copy)) fail(s, "changed the older copy", out);
}

// A copy of our own left behind is the whole repaired file, and said so.
void check_left_copy(const scenario& s, const std::string& out, const std::map<std::string, std::string>& after) {
    const std::string* under_copy = entry_in(after, s.copy);
    if (under_copy == nullptr) return;
    if (out.find(s.copy + " => ") == std::string::npos) fail(s, "a copy left behind without a message", out);
    if (s.offset == 0 || *under_copy != s.repaired) fail(s, "a copy left behind that is not the repaired bytes", out);
}

// A file with nothing to cut is only read, whatever stands in its way: nothing
// is said unless its name has no exact ".jpg", and the folder keeps exactly
// what it held.
void check_nothing_to_cut(const scenario& s, const std::string& out, std::size_t entries, bool name_original,
                          bool backup_occupied, bool copy_occupied) {
    const std::size_t held = 1U + (backup_occupied ? 1U : 0U) + (copy_occupied ? 1U : 0U);
    const std::string allowed = s.copy.empty() ? "Unable to find extension, skipping " + s.name + "\n" : "";
    if (out != allowed || !name_original || entries != held)
        fail(s, "a file with nothing to cut was not only read", out);
}

void check(const scenario& s, const std::string& out, const std::map<std::string, std::string>& after) {
    const bool backup_occupied = (s.flags & backup_taken) != 0 && s.backup.size() <= longest_name;
    const bool copy_occupied = (s.flags & copy_taken) != 0 && !s.copy.empty() && s.copy.size() <= longest_name;

    if (documented_outputs(s).count(out) == 0) fail(s, "undocumented output", out);
    check_neighbours(s, out, after, backup_occupied, copy_occupied);

    const std::string* under_name = entry_in(after, s.name);
    const std::string* under_backup = backup_occupied ? nullptr : entry_in(after, s.backup);
    const bool name_original = under_name != nullptr && *under_name == s.bytes;
    const bool name_repaired = under_name != nullptr && s.offset > 0 && *under_name == s.repaired;
    if (!name_original && (under_backup == nullptr || *under_backup != s.bytes))
        fail(s, "lost the original bytes", out);
    if (!name_original && !name_repaired) fail(s, "the name holds neither the original nor the repaired bytes", out);
    if (name_repaired && !name_original && out[0] != '.') fail(s, "repaired without a dot", out);
    if (under_backup != nullptr && !name_repaired) fail(s, "a backup beside an unrepaired file", out);
    if (out[0] == '.' && s.offset == 0) fail(s, "a dot for a file with nothing to cut", out);

    if (!copy_occupied) check_left_copy(s, out, after);
    if (s.offset == 0) check_nothing_to_cut(s, out, after.size(), name_original, backup_occupied, copy_occupied);

    // With nothing in the way, the outcome is fixed.
    const bool in_the_way = backup_occupied || copy_occupied || s.copy.empty() || s.backup.size() > longest_name;
    if (!in_the_way) check_unhindered(s, out, after.size(), name_original, name_repaired, under_backup != nullptr);
}

struct workspace {
    std::string root;
    int start = -1;            // the fuzzer's own current directory, where it keeps its files
    int output[2] = {-1, -1};  // a pipe: a file limit cannot make the output fail
    unsigned long long runs = 0;
};

// Never destroyed, so that the clean-up at exit still finds it.
workspace& space() {
    static workspace& w = *[] {
        auto* made = new workspace;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        made->root = pattern;
        made->start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (made->start < 0 || pipe(made->output) != 0) std::abort();
        if (fcntl(made->output[0], F_SETFL, O_NONBLOCK) != 0) std::abort();
        // A write past the file limit then fails instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        std::atexit([] { rmdir(space().root.c_str()); });
        return made;
    }();
    return w;
}

// Runs the repair with standard output captured and, on a full disk, with no
// room for the whole repaired copy; returns what the repair wrote.
std::string repair_with_output(const scenario& s, const workspace& w) {
    rlimit saved_limit;
    if (getrlimit(RLIMIT_FSIZE, &saved_limit) != 0) std::abort();
    std::fflush(stdout);
    const int saved_output = dup(STDOUT_FILENO);
    dup2(w.output[1], STDOUT_FILENO);
    if ((s.flags & disk_full) != 0 && s.offset > 0) {
        const rlim_t room = s.repaired.size() > s.shortfall ? s.repaired.size() - s.shortfall : 0;
        const rlimit limit{room, saved_limit.rlim_max};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
    }
    fix_file(s.name.c_str(), 0);  // listed as a plain file, as it is
    if (setrlimit(RLIMIT_FSIZE, &saved_limit) != 0) std::abort();
    std::fflush(stdout);
    dup2(saved_output, STDOUT_FILENO);
    close(saved_output);
    std::string out;
    char chunk[4096];
    for (ssize_t got; (got = read(w.output[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(got));
    return out;
}

// Empties and removes the current folder, and goes back to where the fuzzer
// started, where its relative paths lead.
void remove_folder(const workspace& w, const std::string& path, const std::map<std::string, std::string>& contents) {
    for (const auto& [entry, bytes] : contents) unlink(entry.c_str());
    if (fchdir(w.start) != 0 || rmdir(path.c_str()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const scenario s = decode(data, size);
    if (s.name.empty()) return 0;
    workspace& w = space();
    const std::string folder = w.root + "/" + std::to_string(++w.runs);
    if (mkdir(folder.c_str(), 0700) != 0 || chdir(folder.c_str()) != 0) std::abort();

    if (!write_whole(s.name, s.bytes)) std::abort();
    if ((s.flags & backup_taken) != 0) write_whole(s.backup, older_backup);  // fails if too long
    if ((s.flags & copy_taken) != 0 && !s.copy.empty()) write_whole(s.copy, older_copy);
    struct stat here;
    if (stat(".", &here) != 0) std::abort();

    const std::string out = repair_with_output(s, w);
    struct stat still;
    if (stat(".", &still) != 0 || still.st_ino != here.st_ino) fail(s, "changed the current directory", out);
    const std::map<std::string, std::string> after = folder_contents(s);
    check(s, out, after);
    remove_folder(w, folder, after);
    return 0;
}
