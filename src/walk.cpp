#include "walk.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "file_system.h"
#include "names.h"
#include "repair.h"

namespace {

struct listed_entry {
    std::string name;  // only its beginning when it is not surely whole
    bool name_is_whole;
    DWORD size_high;
    DWORD size_low;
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
            entries.push_back({std::string(data.cFileName, name.length), name.whole, data.nFileSizeHigh,
                               data.nFileSizeLow, data.dwFileAttributes});
        } while (FindNextFileA(find, &data) != FALSE);
    } catch (const std::bad_alloc&) {
        // No room to hold more of the listing ends it, as a failed read of it
        // would: what was listed is still handled, and the walk goes on.
    }
    FindClose(find);
    return entries;
}

// Hands one listed file to the repair if its name makes it a candidate.
void handle_file(const listed_entry& file) {
    if (tail_compare(file.name.c_str(), ".jpg") != 0) return;
    // A stop asked for meanwhile takes effect before the next file is begun,
    // never during one, which would leave it half done.
    deliver_deferred_interruption();
    // The repair takes a 32-bit size; cutting a larger one down would damage the file.
    if (file.size_high != 0) {
        std::printf("Unable to handle a file of 4 GiB or more, skipping %s\n", file.name.c_str());
        return;
    }
    fix_file(file.name.c_str(), file.size_low, file.attributes);
}

// A folder that the walk has entered and not yet left: its entries, how far
// the walk has got through them, and how to step back to where it came from.
// The walk keeps these on the heap, one for each folder from the start down to
// the current one, so that no depth of folders can exhaust the call stack.
struct open_folder {
    std::vector<listed_entry> entries;
    std::size_t next;
    std::string name;
    directory_mark parent;
};

using open_folders = std::vector<open_folder>;

// Enters the subdirectory `name` of the deepest open folder and lists it as
// the new deepest one; says so and leaves `open` as it was when it cannot.
void enter_subdirectory(const char* name, open_folders& open) {
    deliver_deferred_interruption();
    try {
        open.push_back({{}, 0, name, {}});
    } catch (const std::bad_alloc&) {
        std::printf("Unable to enter directory, skipping %s\n", name);
        return;
    }
    open_folder& entered = open.back();
    if (!mark_current_directory(&entered.parent) || SetCurrentDirectoryA(entered.name.c_str()) == FALSE) {
        std::printf("Unable to enter directory, skipping %s\n", entered.name.c_str());
        open.pop_back();
        return;
    }
    entered.entries = list_current_directory();
}

// Steps back out of the deepest open folder; false when the walk must stop.
bool leave_subdirectory(open_folders& open) {
    // Carrying on from the wrong directory would repair files the user never
    // pointed the tool at, so a failed step back ends the whole walk, and so
    // does one that leads elsewhere because the directory was moved meanwhile.
    if (!return_to_parent(open.back().parent)) {
        std::printf("Unable to leave directory %s, stopping\n", open.back().name.c_str());
        return false;
    }
    open.pop_back();
    return true;
}

// Handles the next entry of the deepest open folder, depth first: a
// subdirectory becomes the deepest open folder in its turn.
void handle_next_entry(open_folders& open) {
    const listed_entry& entry = open.back().entries[open.back().next++];
    if (is_directory(entry) && entry.name[0] == '.') return;
    if (!entry.name_is_whole) {
        std::printf("Unable to handle a name this long, skipping %s...\n", entry.name.c_str());
    } else if (!is_directory(entry)) {
        handle_file(entry);
    } else {
        enter_subdirectory(entry.name.c_str(), open);
    }
}

}  // namespace

void walk_tree() {
    open_folders open;
    try {
        open.emplace_back();
    } catch (const std::bad_alloc&) {
        // No room even to begin ends the walk as a folder that cannot be listed does.
        return;
    }
    open.back().entries = list_current_directory();
    while (!open.empty()) {
        const open_folder& here = open.back();
        if (here.next < here.entries.size()) {
            handle_next_entry(open);
        } else if (open.size() == 1) {
            open.pop_back();
        } else if (!leave_subdirectory(open)) {
            return;
        }
    }
}
