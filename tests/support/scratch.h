// Throw-away folders, file contents and whole-tree snapshots for tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Where throw-away folders are made: KORVEL_TEST_SCRATCH if set (so that a
// test run can put them on a file system of its choice while the programs it
// starts keep their usual temporary folder), else the temporary folder.
std::filesystem::path scratch_root();

// A fresh empty folder below scratch_root(), made the current directory for the test's length;
// removed, with everything in it, when the test is done.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string previous_;
};

std::string read_file(const std::string& path);

// The first `count` bytes of the file at `path`, or fewer if it holds fewer:
// for files too large to read whole.
std::string read_file_head(const std::string& path, std::size_t count);

void write_file(const std::string& path, const std::string& bytes);

// Every entry below a folder, by relative path, with what it is. Links are
// recorded, never followed.
using tree = std::map<std::string, std::string>;
tree snapshot(const std::string& root = ".");

// The paths (relative to `root`) of every entry that is not a directory, in
// the order a walk must meet them: each directory as the system lists it, a
// subdirectory's whole subtree where the listing meets it, and nothing inside a
// directory whose name begins with a dot.
std::vector<std::string> walk_order(const std::string& root = ".");

// The same, for a walk whose listings come sorted by name in UTF-16 with the
// letters folded to upper case, as Wine lists a folder.
std::vector<std::string> walk_order_sorted_by_folded_name(const std::string& root = ".");

// What snapshot() records for each kind of entry.
std::string file_entry(const std::string& bytes);
std::string dir_entry();
std::string link_entry(const std::string& target);
std::string fifo_entry();
std::string socket_entry();
