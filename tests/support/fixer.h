// Starting the real program as a user does, and what it must leave behind.
#pragma once

#include <string>
#include <vector>

#include "banner.h"
#include "run.h"
#include "scratch.h"

// Whether the program under test is the Windows build.
constexpr bool fixer_is_windows = FIXER_IS_WINDOWS != 0;

// What the file system that the scratch folders are on offers, where a case's
// outcome depends on it.
struct file_system_traits {
    const char* kind;      // "ext4", "ext2", "xfs", "btrfs", "exfat", "ntfs", "tmpfs", or "other"
    bool special_files;    // FIFOs and sockets can be made
    bool symbolic_links;   // symbolic links can be made
    bool any_byte_names;   // a name may be any bytes, not only UTF-8
    bool folds_case;       // names that differ only in case are one name
    bool permission_bits;  // each file keeps permission bits of its own
};

// The traits of the file system that the scratch folders are made on: the
// kind named by KORVEL_TEST_FILE_SYSTEM (which tools/test-file-systems.sh
// sets), else the kind that the system reports for scratch_root().
const file_system_traits& scratch_file_system();

// Whether the program under test sees two names that differ only in case as
// one: Windows does (Wine too, on any file system), and so do some file
// systems.
bool program_folds_case();

// `text` as the program under test writes it to a pipe: its text-mode output
// ends each line with CR LF on Windows.
std::string as_written(std::string text);

// The order in which the program under test meets the files below the
// current folder: Windows lists each folder sorted by name.
std::vector<std::string> expected_walk_order();

// The command that starts the program, one word a line, as the build wrote it.
std::vector<std::string> fixer_command();

// For the Windows program under Wine: the command that starts its test build
// with Windows's refusals injected (tests/windows/win32_faults.cpp), and the
// one that starts the probe of attributes and open files; empty elsewhere.
std::vector<std::string> fixer_faults_command();
std::vector<std::string> file_probe_command();

// Runs the program in `dir` with the given arguments.
run_result run_fixer(const std::string& dir, const std::vector<std::string>& arguments = {});

// What a repair leaves for a file that held `bytes`: the bytes from the first
// header on under the name, every byte under the backup name.
void expect_repaired(tree& expected, const std::string& name, const std::string& bytes);
