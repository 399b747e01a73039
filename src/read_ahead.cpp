#include "read_ahead.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "file_system.h"
#include "repair.h"

namespace {

// Eight helpers keep eight reads waiting for the disk while the walk waits
// for the next: on a cold disk most of what waiting for many files at once
// can win within a folder, and, since a waiting thread needs no processor,
// as right for two processors as for sixteen. Each costs a wake and a sleep
// for every folder, which is why none start while the reads are served from
// memory.
constexpr unsigned helper_count = 8;

// How many files the helpers may have read ahead of the walk, in hand or
// done and not yet taken: each holds a descriptor and a first block. Most
// folders of photos fit, so that the helpers are woken once for each.
constexpr std::size_t most_files_ahead = 32;

// How much of a file whose first block shows something to cut the helpers
// ask the system to bring in beyond that block: a large photo whole.
constexpr std::uint64_t most_bytes_brought_in = std::uint64_t{32} * 1024 * 1024;

enum class slot_state { in_hand, done };

// One file read ahead: the helper's result, for the walk to take.
struct slot {
    slot_state state = slot_state::done;
    bool opened = false;  // whether `file` holds the file open
    opened_file file;
};

struct read_ahead_state {
    std::mutex lock;
    std::condition_variable work;      // helpers wait here for files to read
    std::condition_variable finished;  // the walk waits here for a file in hand
    std::vector<coming_file> files;    // the current folder's, in the walk's order
    coming_folder next_folder;
    bool folder_to_list = false;  // whether no helper has taken next_folder yet
    std::size_t next_claim = 0;   // the next file that a helper may take
    std::size_t walk_at = 0;      // the next file that the walk will ask for
    std::size_t ahead = 0;        // how many may be claimed past walk_at
    std::size_t in_hand = 0;
    // Whether the helpers read the files told: not until a read by the walk
    // of one of them would have waited for the disk, and from then on always.
    bool reading = false;
    unsigned sleeping = 0;
    bool walk_waiting = false;
    bool ending = false;
    slot slots[most_files_ahead];
    started_thread helpers[helper_count];
    unsigned started = 0;  // started when first needed
    bool refused = false;  // the system gave no thread when asked
};

// Held for the whole run, and never destroyed: a stop ends the program with
// helpers still waiting on it.
read_ahead_state* state = nullptr;

bool has_file_to_claim(const read_ahead_state& s) {
    return s.reading && (s.folder_to_list || (s.next_claim < s.files.size() && s.next_claim < s.walk_at + s.ahead));
}

// Opens and reads one listed file, only as the walk's own open would open it.
bool read_one(const coming_file& file, opened_file* opened) {
    // A link or anything but a plain file is left to the walk, which looks again.
    if ((file.listed & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    opened->file = open_to_look(file.name.c_str(), file.listed);
    if (opened->file == INVALID_HANDLE_VALUE) return false;
    opened->read_ahead = true;
    opened->got = 0;
    opened->block_read = read_first_block(opened->file, opened->block, &opened->got);
    if (opened->block_read && opened->got == header_block && !begins_as_jpeg(opened->block, opened->got)) {
        bring_into_memory(opened->file, header_block, most_bytes_brought_in);
    }
    return true;
}

// Brings the listing of the folder that the walk enters next into memory,
// unless it was listed as a link.
void list_folder(const coming_folder& folder) {
    if ((folder.listed & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return;
    bring_listing_into_memory(folder.name.c_str(), folder.levels_up, folder.above);
}

// Claims the listing of the next folder, and reads it with `held` let go
// meanwhile: first, since the walk will wait for that listing after the
// files, with nothing else to overlap it.
void list_next_folder(read_ahead_state& s, std::unique_lock<std::mutex>& held) {
    s.folder_to_list = false;
    ++s.in_hand;
    // The folder stays as it is while anything is in hand.
    held.unlock();
    list_folder(s.next_folder);
    held.lock();
    --s.in_hand;
    if (s.walk_waiting) s.finished.notify_one();
}

// Claims the next file to read ahead, and reads it with `held` let go meanwhile.
void read_next_claim(read_ahead_state& s, std::unique_lock<std::mutex>& held) {
    if (s.folder_to_list) {
        list_next_folder(s, held);
        return;
    }
    const std::size_t index = s.next_claim++;
    slot& taken = s.slots[index % most_files_ahead];
    taken.state = slot_state::in_hand;
    ++s.in_hand;
    // The list stays as it is while any file of it is in hand.
    const coming_file& file = s.files[index];
    held.unlock();
    const bool opened = read_one(file, &taken.file);
    held.lock();
    taken.opened = opened;
    taken.state = slot_state::done;
    --s.in_hand;
    if (s.walk_waiting) s.finished.notify_one();
}

// What each helper runs until the read-ahead ends.
void help(void* /*unused*/) {
    read_ahead_state& s = *state;
    std::unique_lock<std::mutex> held(s.lock);
    for (;;) {
        while (!s.ending && !has_file_to_claim(s)) {
            ++s.sleeping;
            s.work.wait(held);
            --s.sleeping;
        }
        if (s.ending) return;
        read_next_claim(s, held);
    }
}

// Gives up what a helper opened for a file that the walk will not ask for.
void drop(slot& unused) {
    if (unused.opened) CloseHandle(unused.file.file);
    unused.opened = false;
}

// The walk's move past the file at walk_at, which helpers may no longer
// take; wakes a sleeping helper once half of the room ahead is free again.
void pass_file(read_ahead_state& s) {
    ++s.walk_at;
    if (s.next_claim < s.walk_at) s.next_claim = s.walk_at;
    if (s.sleeping > 0 && has_file_to_claim(s) && s.walk_at + s.ahead - s.next_claim >= s.ahead / 2) {
        s.work.notify_one();
    }
}

// Takes from the read-ahead the file `name` if a helper opened it; false when
// the walk must open it itself, and then `dormant` tells whether the file was
// told while the helpers do not read yet. Files listed before it are given up.
bool take(read_ahead_state& s, const char* name, opened_file* opened, bool* dormant) {
    std::unique_lock<std::mutex> held(s.lock);
    while (s.walk_at < s.files.size()) {
        const bool asked = s.files[s.walk_at].name == name;
        if (s.walk_at >= s.next_claim) {
            pass_file(s);
            if (!asked) continue;
            *dormant = !s.reading;
            return false;
        }
        slot& result = s.slots[s.walk_at % most_files_ahead];
        if (result.state == slot_state::in_hand) {
            // The reads are slower than the walk: one more helper reads. The
            // walk itself does not read a file further on meanwhile: a stop
            // would then wait for a file that the walk has not come to.
            if (s.sleeping > 0 && has_file_to_claim(s)) s.work.notify_one();
            s.walk_waiting = true;
            s.finished.wait(held);
            s.walk_waiting = false;
            continue;
        }
        pass_file(s);
        if (!asked) {
            drop(result);
            continue;
        }
        if (!result.opened) return false;
        std::memcpy(opened, &result.file, sizeof *opened);
        result.opened = false;
        return true;
    }
    return false;
}

// Whether the read-ahead takes files to read.
bool in_use(const read_ahead_state* s) {
    return s != nullptr && s->ahead > 0 && !s->refused;
}

// Has the helpers read the files told from the walk's next one on, starting
// them the first time: a run that never waits for the disk starts none.
void start_reading(read_ahead_state& s) {
    if (s.started == 0) {
        while (s.started < helper_count && start_thread(help, nullptr, &s.helpers[s.started])) ++s.started;
        if (s.started == 0) {
            s.refused = true;
            return;
        }
    }
    const std::lock_guard<std::mutex> held(s.lock);
    s.reading = true;
    if (s.sleeping > 0 && has_file_to_claim(s)) s.work.notify_all();
}

// Opens `name` as the walk does, and reads its first block into `opened`.
// With `look_first` the first read is made from memory only, and where that
// would wait, the helpers start on the files after it while the walk waits
// for its own: where the data is in memory, the walk reads faster alone than
// with the hand-overs.
bool open_by_walk(const char* name, DWORD listed, bool look_first, opened_file* opened) {
    opened->file = open_plain_file(name, listed);
    if (opened->file == INVALID_HANDLE_VALUE) return false;
    opened->read_ahead = false;
    opened->got = 0;
    if (look_first) {
        DWORD got = 0;
        if (read_at_from_memory(opened->file, 0, opened->block, first_look, &got)) {
            opened->got = got;
        } else {
            start_reading(*state);
        }
    }
    opened->block_read = read_first_block(opened->file, opened->block, &opened->got);
    return true;
}

}  // namespace

void begin_read_ahead() {
    state = new (std::nothrow) read_ahead_state();
    if (state == nullptr) return;
    // What the helpers hold open must never leave a batch's copies or the
    // walk's own files short: they read only where they take a quarter of
    // what a batch may hold at most, which already leaves out what the
    // program was started with.
    const bool room = files_to_hold_open() / 4 >= most_files_ahead;
    state->ahead = room ? most_files_ahead : 0;
}

bool reads_ahead_here() {
    // Nothing there waits for a disk, and each hand-over costs the walk more
    // than its own read.
    return in_use(state) && !current_directory_in_memory();
}

void read_ahead(std::vector<coming_file> files, coming_folder next) {
    if (!in_use(state)) return;
    forget_read_ahead();
    const std::lock_guard<std::mutex> held(state->lock);
    state->files = std::move(files);
    state->next_folder = std::move(next);
    // A folder entered with no file before it would only be waited for.
    state->folder_to_list = !state->files.empty() && !state->next_folder.name.empty();
    state->next_claim = 0;
    state->walk_at = 0;
    // Once a read has waited for the disk, the rest of the tree is likely to
    // wait too: the helpers read every folder from its first photo on, and
    // the walk need not wait for one before they start.
    state->reading = state->started > 0;
    if (state->reading && state->sleeping > 0 && has_file_to_claim(*state)) state->work.notify_all();
}

void forget_read_ahead() {
    if (!in_use(state)) return;
    std::unique_lock<std::mutex> held(state->lock);
    // No helper may claim another file of this folder.
    state->next_claim = state->files.size();
    state->folder_to_list = false;
    while (state->in_hand > 0) {
        state->walk_waiting = true;
        // A helper held up by its file system, on a folder or a file that
        // the walk may never come to, must not hold up a stop asked for.
        constexpr std::chrono::milliseconds between_looks{100};
        const bool woken = state->finished.wait_for(held, between_looks) == std::cv_status::no_timeout;
        state->walk_waiting = false;
        if (!woken) {
            held.unlock();
            deliver_deferred_interruption();
            held.lock();
        }
    }
    for (slot& left : state->slots) drop(left);
    state->files.clear();
    state->next_claim = 0;
    state->walk_at = 0;
}

void end_read_ahead() {
    if (state == nullptr) return;
    forget_read_ahead();
    {
        const std::lock_guard<std::mutex> held(state->lock);
        state->ending = true;
        state->work.notify_all();
    }
    for (unsigned i = 0; i < state->started; ++i) join_thread(state->helpers[i]);
    delete state;
    state = nullptr;
}

bool open_with_first_block(const char* name, DWORD listed, opened_file* opened) {
    bool dormant = false;
    if (in_use(state) && take(*state, name, opened, &dormant)) {
        // What a helper could not read, the walk reads itself.
        if (!opened->block_read) read_first_block_anew(opened);
        return true;
    }
    return open_by_walk(name, listed, dormant, opened);
}

bool open_again(const char* name, DWORD listed, opened_file* opened) {
    CloseHandle(opened->file);
    return open_by_walk(name, listed, false, opened);
}

void read_first_block_anew(opened_file* opened) {
    opened->got = 0;
    opened->block_read = read_first_block(opened->file, opened->block, &opened->got);
}
