// The folder that the fault, crash and interruption tests start the real
// program in, and the rules by which what it leaves there is judged.
#pragma once

#include <string>
#include <vector>

#include "banner.h"
#include "scratch.h"

// Writes below `root` (an empty folder) a tree with a bit of everything the
// program meets: sound and damaged files, files with no header, a taken
// backup name, a name too long for its backup, a file too big for a small
// heap block, nested folders and a folder that is never entered.
void make_fault_scenario(const std::string& root);

// As make_fault_scenario(), but bigger: `damaged` damaged files spread over
// nested folders, between sound ones, for runs that are interrupted part-way.
void make_large_scenario(const std::string& root, int damaged);

// What the program must make of `bytes`: the bytes from the first JFIF header
// on, or "" when there is nothing to cut.
std::string repaired_bytes(const std::string& bytes);

// A throw-away folder: the scenario in `root`, logs beside it.
struct scenario_folder {
    // `damaged` 0: make_fault_scenario(); otherwise make_large_scenario().
    explicit scenario_folder(int damaged = 0);
    ~scenario_folder();
    scenario_folder(const scenario_folder&) = delete;
    scenario_folder& operator=(const scenario_folder&) = delete;
    [[nodiscard]] std::string log() const { return folder + "/log"; }

    std::string folder;
    std::string root;
};

// Whether the file system under test (KORVEL_TEST_FILE_SYSTEM) has neither
// hard links nor a rename that refuses to replace, as exFAT through FUSE:
// there every move is made onto an empty placeholder.
bool scratch_has_only_plain_renames();

// The kind of file system under test as KORVEL_TEST_FILE_SYSTEM names it
// ("ext4", "ext2", "exfat", ...), or "" where it is not named.
std::string scratch_kind();

// The names the program derives from a file's bare name.
std::string copy_name(const std::string& name);
std::string backup_name(const std::string& name);

enum class run_end {
    normal,       // the program ran to its end
    killed,       // ended at an arbitrary moment: a partial copy may be left
    interrupted,  // ended by a stop signal, which must never leave a file half done
};

struct judgement {
    bool judge_output = true;  // the output is known and must be only what is documented
    run_end end = run_end::normal;
    bool reruns = false;              // later runs may have made backups of backups
    bool deletions_may_fail = false;  // a removal may have failed, leaving what it should have removed
    // The copy was put in place by two moves, each onto an empty placeholder
    // (no hard links, no rename that refuses to replace): a kill between the
    // two leaves the name missing, and one between claiming a name and the
    // rename over it leaves the name empty, the bytes still under the backup
    // and the copy's names.
    bool killed_between_moves = false;
};

// Everything wrong with `after`, the tree left by a run over `before` that
// printed `out`: every byte of every file kept under its name or its backup
// name, every name holding its own or its complete repaired bytes, no stray
// repaired copy or backup without its repaired file, no undocumented output.
std::vector<std::string> problems_after_run(const tree& before, const tree& after, const std::string& out,
                                            const judgement& how);

// snapshot() of `root` once the file system has let go of what the program
// removed. A FUSE file system's library keeps a removed file that is still
// open under a hidden name (.fuse_hidden and a number) until its release
// reaches it; the kernel may send a release after the program has ended,
// behind the requests of other programs (ntfs-3g, so, under load). Those names
// are waited for to go, 10 seconds at most; one that stays longer is in the
// snapshot, for the check to find.
tree settled_snapshot(const std::string& root);

// The paths of the damaged files that `after` shows repaired.
std::vector<std::string> repaired_files(const tree& before, const tree& after);
