#include "fixer.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/vfs.h>

#include "jpeg.h"

std::string as_written(std::string text) {
    if (!fixer_is_windows) return text;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
        text.insert(at, 1, '\r');
    }
    return text;
}

std::vector<std::string> expected_walk_order() {
    return fixer_is_windows ? walk_order_sorted_by_folded_name() : walk_order();
}

namespace {

std::vector<std::string> command_in(const char* file) {
    std::ifstream in(file);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word);) {
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

}  // namespace

std::vector<std::string> fixer_command() {
    return command_in(FIXER_COMMAND_FILE);
}

std::vector<std::string> fixer_faults_command() {
    return command_in(FIXER_FAULTS_COMMAND_FILE);
}

std::vector<std::string> file_probe_command() {
    return command_in(FILE_PROBE_COMMAND_FILE);
}

run_result run_fixer(const std::string& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = fixer_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, dir);
}

// A rename that replaces a name of 237 bytes or more on NTFS through ntfs-3g
// (2022.10.3) leaves a second name for the replaced file: the first
// length + 19 - 256 bytes of the name. It stays after a remount.
constexpr std::size_t ntfs_3g_stray_from = 237;

void expect_repaired(tree& expected, const std::string& name, const std::string& bytes) {
    expected[name] = file_entry(bytes.substr(bytes.find(jfif_signature())));
    expected[name + "_old.jpg"] = file_entry(bytes);
    const std::string bare = std::filesystem::path(name).filename().string();
    if (std::strcmp(scratch_file_system().kind, "ntfs") == 0 && bare.size() >= ntfs_3g_stray_from) {
        const std::string folder = name.substr(0, name.size() - bare.size());
        expected[folder + bare.substr(0, bare.size() + 19 - 256)] = file_entry(bytes);
    }
}

namespace {

// What each kind offers as the suite finds it: exFAT through exfat-fuse has no
// special files, links or permission bits, takes only UTF-8 names, and folds
// case; NTFS through ntfs-3g has links and special files, but no permission
// bits (without a user mapping every file shows 0777), takes only UTF-8
// names, and keeps case apart.
constexpr file_system_traits known_file_systems[] = {
    {"ext4", true, true, true, false, true},   {"ext2", true, true, true, false, true},
    {"xfs", true, true, true, false, true},    {"btrfs", true, true, true, false, true},
    {"tmpfs", true, true, true, false, true},  {"exfat", false, false, false, true, false},
    {"ntfs", true, true, false, false, false}, {"other", true, true, true, false, true},
};

const char* kind_of_scratch_root() {
    struct statfs info;
    if (statfs(scratch_root().c_str(), &info) != 0) return "other";
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:
        return "ext4";  // ext2, ext3 and ext4 share it
    case 0x58465342UL:
        return "xfs";
    case 0x9123683EUL:
        return "btrfs";
    case 0x01021994UL:
        return "tmpfs";
    default:
        return "other";
    }
}

const file_system_traits& find_file_system() {
    const char* named = std::getenv("KORVEL_TEST_FILE_SYSTEM");
    const char* kind = named != nullptr && *named != '\0' ? named : kind_of_scratch_root();
    for (const file_system_traits& traits : known_file_systems) {
        if (std::strcmp(traits.kind, kind) == 0) return traits;
    }
    throw std::runtime_error(std::string("KORVEL_TEST_FILE_SYSTEM names no known kind: ") + kind);
}

}  // namespace

const file_system_traits& scratch_file_system() {
    static const file_system_traits& traits = find_file_system();
    return traits;
}

bool program_folds_case() {
    return fixer_is_windows || scratch_file_system().folds_case;
}
