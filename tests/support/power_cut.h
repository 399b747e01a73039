// What a power cut can leave of a traced run: the calls that change the tree,
// read from the tracer's log, replayed onto a model of the tree in which
// names reach the disk in the order they were made and a file's data only
// when that file, or its whole file system, is flushed.
#pragma once

#include <string>
#include <vector>

#include "scratch.h"

// One call that changes the tree, with its paths relative to the traced tree.
struct tree_call {
    enum kind_t {
        create,         // a new empty file takes `path`
        link,           // `target` becomes a second name of the file at `path`
        rename,         // the file at `path` takes the name `target`, replacing what was there
        exchange,       // the files at `path` and `target` swap names
        remove,         // the name `path` is given up
        make_folder,    // a new folder takes `path`
        remove_folder,  // the empty folder at `path` is given up
        open,           // opening `fd` now stands for the file at `path`
        close,          // opening `fd` is closed
        write,          // `bytes` written through `fd` at `offset` (-1: at its position)
        truncate,       // the file behind `fd` cut to `offset` bytes
        flush,          // the data of the file behind `fd` reaches the disk
        flush_all,      // the data of every file reaches the disk
    };
    kind_t kind;
    std::string path;
    std::string target;
    int fd = -1;  // which opening of a file, counted from 1; -1 for none in the tree
    long long offset = -1;
    std::string bytes;
    std::string system_call;  // the call's name, for messages
};

// Whether the call is one before which the run is cut: a change of names or a flush.
bool is_cut_point(const tree_call& call);

// The successful calls in the log of `strace -f -y -xx -s LARGE` (with at
// least %file and %desc traced) that change the tree below `root`, an
// absolute path without links, in the order they were made.
std::vector<tree_call> calls_changing_tree(const std::string& log, const std::string& root);

// The same calls with every flush taken out.
std::vector<tree_call> without_flushes(const std::vector<tree_call>& calls);

// The same calls with each flush made only after the next rename, as a
// program would that put the copy in place before waiting for it.
std::vector<tree_call> with_flushes_after_the_next_rename(const std::vector<tree_call>& calls);

// How one cut state is judged.
enum class verdict {
    held,       // every photo whole under its name, and its original bytes under some name
    in_window,  // held only by the documented window of the two renames
    unsafe,
};

struct power_cut_figures {
    int states = 0;
    int held = 0;
    int in_window = 0;
    int unsafe = 0;
    std::vector<std::string> problems;  // the first few unsafe states, described
    tree live_end;                      // the tree as the running system showed it at the end
};

// Replays `calls` onto `before` (the tree as it was before the run), cuts it
// before every change of names and every flush and at the end, and judges
// every cut state. `renames_window` counts apart the states that only the two
// renames' window explains (the name missing or an empty placeholder while
// the backup holds the original and the copy is complete on disk), as where
// the file system has no hard links.
power_cut_figures judge_power_cuts(const tree& before, const std::vector<tree_call>& calls, bool renames_window);
