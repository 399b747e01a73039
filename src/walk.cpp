#include "walk.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "batch.h"
#include "file_system.h"
#include "names.h"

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
    // The repair takes a 32-bit size; cutting a larger one down would damage the file.
    if (file.size_high != 0) {
        end_batch();
        std::printf("Unable to handle a file of 4 GiB or more, skipping %s\n", file.name.c_str());
        return;
    }
    repair_in_batch(file.name.c_str(), file.size_low, file.attributes);
}

bool walk_current_directory();

// Walks the subdirectory `name`; false when the walk must stop everywhere.
bool walk_subdirectory(const char* name) {
    deliver_deferred_interruption();
    directory_mark parent;
    if (!mark_current_directory(&parent) || SetCurrentDirectoryA(name) == FALSE) {
        std::printf("Unable to enter directory, skipping %s\n", name);
        return true;
    }
    if (!walk_current_directory()) return false;
    // Carrying on from the wrong directory would repair files the user never
    // pointed the tool at, so a failed step back ends the whole walk, and so
    // does one that leads elsewhere because the directory was moved meanwhile.
    if (!return_to_parent(parent)) {
        std::printf("Unable to leave directory %s, stopping\n", name);
        return false;
    }
    return true;
}

// Walks the current directory, depth first; false when the walk must stop.
bool walk_current_directory() {
    // NOLINTNEXTLINE(readability-use-anyofallof): all_of promises no order, and the entries need theirs
    for (const listed_entry& entry : list_current_directory()) {
        if (is_directory(entry) && entry.name[0] == '.') continue;
        // A batch holds files of one folder, and what is said keeps its order.
        if (is_directory(entry) || !entry.name_is_whole) end_batch();
        if (!entry.name_is_whole) {
            std::printf("Unable to handle a name this long, skipping %s...\n", entry.name.c_str());
        } else if (!is_directory(entry)) {
            handle_file(entry);
        } else if (!walk_subdirectory(entry.name.c_str())) {
            return false;
        }
    }
    end_batch();
    return true;
}

}  // namespace

void walk_tree() {
    walk_current_directory();
}
