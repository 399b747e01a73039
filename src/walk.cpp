#include "walk.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "file_system.h"
#include "names.h"
#include "read_ahead.h"

namespace {

struct listed_entry {
    std::string name;  // only its beginning when it is not surely whole
    bool name_is_whole;
    DWORD attributes;  // what the open may rely on
};

bool is_directory(const listed_entry& entry) {
    return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The current directory's entries, in the order the platform gives them.
// Reading them all before handling any keeps the files that the repair creates
// out of this run: a listing still open would deliver many of them again.
std::vector<listed_entry> list_current_directory() {
    std::vector<listed_entry> entries;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("*.*", &data);
    if (find == INVALID_HANDLE_VALUE) return entries;
    try {
        do {
            const listed_name name = name_listed_in(data);
            entries.push_back({std::string(data.cFileName, name.length), name.whole, data.dwFileAttributes});
        } while (FindNextFileA(find, &data) != FALSE);
    } catch (const std::bad_alloc&) {
        // No room to hold more of the listing ends it, as a failed read of it
        // would: what was listed is still handled, and the walk goes on.
    }
    FindClose(find);
    return entries;
}

// Whether the walk may enter the listed entry `entry`, and so leave the
// folder that it is in: it passes over the hidden ones, and "." and "..".
bool may_be_entered(const listed_entry& entry) {
    return is_directory(entry) && entry.name[0] != '.';
}

// Whether the walk hands the listed file `entry` to the repair.
bool is_candidate(const listed_entry& entry) {
    return !is_directory(entry) && entry.name_is_whole && tail_compare(entry.name.c_str(), ".jpg") == 0;
}

// A folder that the walk has entered and not yet left: its entries, how far
// the walk has got through them, and which folder it is. The walk keeps these
// on the heap, one for each folder from the start down to the current one, so
// that no depth of folders can exhaust the call stack.
struct open_folder {
    std::vector<listed_entry> entries;
    std::size_t next;
    std::string name;
    directory_mark identity;
    bool identified;
    bool reads_ahead;  // whether its photos are read ahead
};

struct walk_state {
    std::vector<open_folder> open;
    // Every folder entered in this run, by identity: a link that leads back
    // up, or a second way into one folder, must not have it walked again, and
    // its backups repaired in turn.
    std::set<std::pair<std::uint64_t, std::uint64_t>> entered;
};

// Whether the current folder, which `folder` is to describe, is one that this
// run had not entered before; it is then remembered. False too when it cannot
// be told or remembered.
bool first_time_here(walk_state& walk, open_folder& folder) {
    folder.identified = mark_current_directory(&folder.identity);
    if (!folder.identified) return false;
    try {
        return walk.entered.insert({folder.identity.device, folder.identity.inode}).second;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The folder that the walk will enter after the files before it in the
// deepest open folder: the first left to enter there, or else in the
// nearest folder above that has one. Empty when it is not sure to be entered.
coming_folder next_to_enter(const walk_state& walk) {
    for (std::size_t level = walk.open.size(); level-- > 0;) {
        const open_folder& folder = walk.open[level];
        for (std::size_t i = folder.next; i < folder.entries.size(); ++i) {
            const listed_entry& entry = folder.entries[i];
            if (!may_be_entered(entry)) continue;
            if (!folder.identified || !entry.name_is_whole || !name_reaches_only_itself(entry.name.c_str())) {
                return {};
            }
            return {entry.name, entry.attributes, static_cast<unsigned>(walk.open.size() - 1 - level), folder.identity};
        }
    }
    return {};
}

// Has the candidates of the deepest open folder that the walk will come to
// before it enters another folder read ahead, and then the listing of that
// folder: what was read ahead is given up when the walk enters one. A folder
// too large to list them for is read as before.
void read_ahead_of_current(const walk_state& walk) {
    const open_folder& here = walk.open.back();
    if (!here.reads_ahead) return;
    try {
        std::vector<coming_file> coming;
        for (std::size_t i = here.next; i < here.entries.size() && !may_be_entered(here.entries[i]); ++i) {
            const listed_entry& entry = here.entries[i];
            if (is_candidate(entry) && opens_to_repair(entry.name.c_str())) {
                coming.push_back({entry.name, entry.attributes});
            }
        }
        read_ahead(std::move(coming), next_to_enter(walk));
    } catch (const std::bad_alloc&) {
        forget_read_ahead();
    }
}

// Steps back out of the deepest open folder; false when the walk must stop.
bool leave_subdirectory(walk_state& walk) {
    const open_folder& here = walk.open.back();
    // Carrying on from the wrong directory would repair files the user never
    // pointed the tool at, so a failed step back ends the whole walk, and so
    // does one that leads elsewhere because the directory was moved meanwhile.
    if (!return_to_parent(walk.open[walk.open.size() - 2].identity)) {
        std::printf("Unable to leave directory %s, stopping\n", here.name.c_str());
        return false;
    }
    walk.open.pop_back();
    return true;
}

// Enters the subdirectory `name` of the deepest open folder and lists it as
// the new deepest one; says so and leaves the walk where it was when it
// cannot, or when it has been there before. False when the walk must stop.
bool enter_subdirectory(const char* name, walk_state& walk) {
    deliver_deferred_interruption();
    if (!walk.open.back().identified) {
        std::printf("Unable to enter directory, skipping %s\n", name);
        return true;
    }
    try {
        walk.open.push_back({{}, 0, name, {}, false, false});
    } catch (const std::bad_alloc&) {
        std::printf("Unable to enter directory, skipping %s\n", name);
        return true;
    }
    open_folder& entered = walk.open.back();
    if (SetCurrentDirectoryA(entered.name.c_str()) == FALSE) {
        std::printf("Unable to enter directory, skipping %s\n", entered.name.c_str());
        walk.open.pop_back();
        return true;
    }
    if (!first_time_here(walk, entered)) {
        std::printf("Unable to enter directory, skipping %s\n", entered.name.c_str());
        return leave_subdirectory(walk);
    }
    entered.entries = list_current_directory();
    // A folder on its parent's file system is read ahead as its parent is:
    // the look is made once for each.
    const open_folder& parent = walk.open[walk.open.size() - 2];
    entered.reads_ahead = parent.identity.device == entered.identity.device ? parent.reads_ahead : reads_ahead_here();
    return true;
}

// Handles the next entry of the deepest open folder, depth first: a
// subdirectory becomes the deepest open folder in its turn. False when the
// walk must stop.
bool handle_next_entry(walk_state& walk) {
    open_folder& here = walk.open.back();
    const listed_entry& entry = here.entries[here.next++];
    if (is_directory(entry) && !may_be_entered(entry)) return true;
    // A batch holds files of one folder, and what is said keeps its order.
    if (is_directory(entry) || !entry.name_is_whole) end_batch();
    if (!entry.name_is_whole) {
        std::printf("Unable to handle a name this long, skipping %s...\n", entry.name.c_str());
        return true;
    }
    if (!is_directory(entry)) {
        if (is_candidate(entry)) repair_in_batch(entry.name.c_str(), entry.attributes);
        return true;
    }
    bool go_on = true;
    if (!name_reaches_only_itself(entry.name.c_str())) {
        std::printf("Unable to enter directory, skipping %s\n", entry.name.c_str());
    } else {
        // The helpers open names in the current directory.
        forget_read_ahead();
        go_on = enter_subdirectory(entry.name.c_str(), walk);
    }
    if (go_on) read_ahead_of_current(walk);
    return go_on;
}

}  // namespace

void walk_tree() {
    walk_state walk;
    try {
        walk.open.push_back({{}, 0, "", {}, false, false});
    } catch (const std::bad_alloc&) {
        // No room even to begin ends the walk as a folder that cannot be listed does.
        return;
    }
    first_time_here(walk, walk.open.back());
    walk.open.back().entries = list_current_directory();
    const read_ahead_scope helpers;
    walk.open.back().reads_ahead = reads_ahead_here();
    read_ahead_of_current(walk);
    while (!walk.open.empty()) {
        const open_folder& here = walk.open.back();
        if (here.next < here.entries.size()) {
            if (!handle_next_entry(walk)) return;
            continue;
        }
        // The folder's last batch ends before the walk leaves it.
        end_batch();
        forget_read_ahead();
        if (walk.open.size() == 1) {
            walk.open.pop_back();
        } else if (!leave_subdirectory(walk)) {
            return;
        } else {
            read_ahead_of_current(walk);
        }
    }
}
