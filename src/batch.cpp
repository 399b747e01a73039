#include "batch.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "file_system.h"
#include "names.h"
#include "repair.h"

namespace {

// A batch ends at whichever of these comes first. A stop waits for the batch
// in hand, so the time bounds how long it waits. A photo's size is known
// only once it has been read, so the copy that reaches the bytes ends the
// batch with it, which may take it past them by that one copy.
constexpr std::uint32_t most_files = 64;
constexpr std::uint64_t most_bytes = std::uint64_t{64} * 1024 * 1024;
constexpr auto longest = std::chrono::milliseconds(500);

// The longest message of a file that has no copy names two paths of less
// than MAX_PATH bytes.
constexpr std::size_t message_room = 2 * MAX_PATH + 64;

// One file of the batch: what was said about it while the batch was in hand,
// or its copy waiting for the disk.
struct batch_file {
    char said[message_room];
    bool has_copy;
    written_copy copy;
};

// Held in place, so that a batch needs no memory beyond its own.
struct batch_state {
    batch_file files[most_files];
    std::uint32_t count;
    std::uint64_t bytes;
    std::chrono::steady_clock::time_point begun;
    std::uint32_t most_open;  // copies this batch may hold open at once
    bool holding;             // whether what is said now is kept for the batch's end
};

batch_state batch{};

bool is_full() {
    return batch.count == most_files || batch.count >= batch.most_open || batch.bytes >= most_bytes ||
           std::chrono::steady_clock::now() - batch.begun >= longest;
}

// Whether the copy of `name` would be made under the backup name of a file
// in the batch. Alone, that file would have its backup by then, and the copy
// would not be made; in the batch, the copy would take the backup's name
// first. Names that differ only in case count as the same, as they do on
// Windows.
bool copy_takes_a_backup_name(const char* name) {
    char copy[MAX_PATH];
    if (!name_copy_of(name, copy)) return false;
    for (std::uint32_t i = 0; i < batch.count; ++i) {
        const batch_file& file = batch.files[i];
        if (file.has_copy && std::strlen(file.copy.backup) == std::strlen(copy) &&
            tail_compare(file.copy.backup, copy) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own form, so that the compiler checks every message's arguments
void report(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    if (batch.holding) {
        batch_file& file = batch.files[batch.count];
        const std::size_t used = std::strlen(file.said);
        std::vsnprintf(file.said + used, sizeof file.said - used, format, arguments);
    } else {
        std::vprintf(format, arguments);
    }
    va_end(arguments);
}

void repair_in_batch(const char* name, std::uint32_t listed) {
    // A stop asked for meanwhile takes effect before the next file is begun,
    // never during one, which would leave it half done, and never inside a batch.
    if (batch.count == 0) deliver_deferred_interruption();
    // Nor may a copy be made where a backup of the batch is to come.
    if (batch.count > 0 && copy_takes_a_backup_name(name)) end_batch();
    if (batch.count == 0) {
        batch.bytes = 0;
        batch.begun = std::chrono::steady_clock::now();
    }
    batch_file& file = batch.files[batch.count];
    file.said[0] = '\0';
    // Alone, a file says what went wrong at once, as fix_file() does.
    batch.holding = batch.count > 0;
    file.has_copy = write_copy(name, listed, &file.copy);
    batch.holding = false;
    if (!file.has_copy && batch.count == 0) return;
    // Asked only once a batch really begins, so that a sound photo costs no call.
    if (batch.count == 0) batch.most_open = files_to_hold_open();
    if (file.has_copy) batch.bytes += file.copy.length;
    ++batch.count;
    if (is_full()) end_batch();
}

void end_batch() {
    bool on_disk[most_files] = {};
    // One wait for the whole batch first: where it alone puts the copies on
    // the disk, each needs only to be asked for its own failures; elsewhere
    // each copy's own flush, which alone tells that copy's error, then finds
    // its bytes there already.
    bool written_back = false;
    for (std::uint32_t i = 0; i < batch.count; ++i) {
        if (!batch.files[i].has_copy) continue;
        written_back = write_file_system_back(batch.files[i].copy.out);
        break;
    }
    for (std::uint32_t i = 0; i < batch.count; ++i) {
        on_disk[i] = batch.files[i].has_copy && wait_for_copy(batch.files[i].copy, written_back);
    }
    for (std::uint32_t i = 0; i < batch.count; ++i) {
        const batch_file& file = batch.files[i];
        std::fputs(file.said, stdout);
        if (file.has_copy) finish_copy(file.copy, on_disk[i]);
    }
    batch.count = 0;
    deliver_deferred_interruption();
}
