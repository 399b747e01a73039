#include "scratch.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace fs = std::filesystem;

scratch_dir::scratch_dir() {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) throw std::runtime_error("getcwd failed");
    previous_ = here;
    std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("cannot enter " + path_);
}

scratch_dir::~scratch_dir() {
    if (chdir(previous_.c_str()) != 0) return;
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

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string file_entry(const std::string& bytes) { return "file " + bytes; }
std::string dir_entry() { return "dir"; }
std::string link_entry(const std::string& target) { return "link to " + target; }
std::string fifo_entry() { return "fifo"; }
std::string socket_entry() { return "socket"; }

tree snapshot(const std::string& root) {
    tree entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            entries[name] = link_entry(fs::read_symlink(entry.path()).string());
        } else if (fs::is_directory(status)) {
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

void walk_order_below(const fs::path& root, const fs::path& dir, std::vector<std::string>& paths) {
    for (const fs::directory_entry& entry : fs::directory_iterator(root / dir)) {
        const fs::path path = dir / entry.path().filename();
        if (!entry.is_directory() || entry.is_symlink()) {
            paths.push_back(path.string());
        } else if (path.filename().string()[0] != '.') {
            walk_order_below(root, path, paths);
        }
    }
}

}  // namespace

std::vector<std::string> walk_order(const std::string& root) {
    std::vector<std::string> paths;
    walk_order_below(root, "", paths);
    return paths;
}
