#include "repair.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "batch.h"
#include "file_system.h"
#include "names.h"
#include "read_ahead.h"

namespace {

// Where a repaired file begins: start-of-image (FF D8), then an APP0 marker
// (FF E0) whose segment is 16 bytes long (00 10) and names itself "JFIF".
// Only this exact run counts as where to cut.
constexpr unsigned char jfif_signature[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
constexpr std::uint32_t signature_length = sizeof jfif_signature;

// Start-of-image and the first byte of a marker: a file that begins so is a
// JPEG already, whatever its first segment (Exif, Adobe, a JFIF extension or
// none), and a JFIF header further in is a thumbnail inside it, not the start
// of the real image. The bytes written ahead of a photo never begin so.
constexpr unsigned char jpeg_start[] = {0xFF, 0xD8, 0xFF};

constexpr char extension[] = ".jpg";
constexpr char copy_marker[] = "_fixed";
constexpr char backup_suffix[] = "_old.jpg";

// How many start positions the scan rules out at a time.
constexpr std::uint32_t scan_block = 1024;

// Whether a signature may begin at any of the `scan_block` positions from
// `block`: only where its first two bytes, FF D8, stand, a pair that photo
// data hardly ever holds. x & (y ^ 0x27) is FF only for x = FF and y = D8, so
// one pass without branches tells, which compilers turn into wide compares;
// unrolled, the loop's own counting no longer costs as much as the compares.
bool may_hold_start(const unsigned char* block) {
    static_assert(jfif_signature[0] == 0xFF, "the pair test needs a leading FF");
    constexpr unsigned char turn = 0xFF ^ jfif_signature[1];
    unsigned char highest = 0;
#pragma GCC unroll 8
    for (std::uint32_t i = 0; i < scan_block; ++i) {
        const auto both = static_cast<unsigned char>(block[i] & (block[i + 1] ^ turn));
        highest = both > highest ? both : highest;
    }
    return highest == 0xFF;
}

// The first position from `from` up to, not including, `to` at which the whole
// signature begins, or `to` when there is none.
std::uint32_t first_start(const unsigned char* data, std::uint32_t from, std::uint32_t to) {
    for (; from < to; ++from) {
        if (std::memcmp(data + from, jfif_signature, signature_length) == 0) return from;
    }
    return to;
}

struct free_deleter {
    void operator()(unsigned char* block) const { std::free(block); }
};
using data_buffer = std::unique_ptr<unsigned char[], free_deleter>;

// The repaired copy's name: `name` with the marker inserted where `split` points.
void build_copy_name(const char* name, const char* split, char (&copy)[MAX_PATH]) {
    std::snprintf(copy, sizeof copy, "%.*s%s%s", static_cast<int>(split - name), name, copy_marker, split);
}

// The backup name: the whole name with the backup suffix after it.
void build_backup_name(const char* name, char (&backup)[MAX_PATH]) {
    std::snprintf(backup, sizeof backup, "%s%s", name, backup_suffix);
}

// Whether both new names fit the name buffers and the file system, and reach
// their entries from here; the backup name is always the longer, so it decides.
bool new_names_fit(const char* name) {
    const std::size_t backup_length = std::strlen(name) + std::strlen(backup_suffix);
    if (backup_length >= MAX_PATH || backup_length > longest_entry_name()) return false;
    char backup[MAX_PATH];
    build_backup_name(name, backup);
    return full_path_fits(backup);
}

// Reads exactly `count` bytes of `in` from `offset` on into `data`; false if
// the file holds fewer or the read fails.
bool read_exactly(HANDLE in, std::uint64_t offset, unsigned char* data, std::uint32_t count) {
    while (count > 0) {
        DWORD got = 0;
        if (!read_at(in, offset, data, count, &got) || got == 0) return false;
        offset += got;
        data += got;
        count -= got;
    }
    return true;
}

// Whether `in` holds nothing past its first `size` bytes.
bool ends_at(HANDLE in, std::uint32_t size) {
    unsigned char byte = 0;
    DWORD got = 0;
    return read_at(in, size, &byte, 1, &got) && got == 0;
}

// Reads `in`, the file `name` of `size` bytes, whole into `data`, and tells
// where its repaired copy begins, or 0 when there is nothing to cut. Says so
// when that buffer cannot be had; a short or failed read, or a file that grew
// meanwhile, is passed over silently.
std::uint32_t read_whole_to_cut(const char* name, HANDLE in, std::uint32_t size, data_buffer* data) {
    // malloc(0) may give nothing; an empty file must still get as far as the search.
    data->reset(static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1)));
    if (!*data) {
        report("Unable to allocate memory, skipping %s\n", name);
        return 0;
    }
    // Not from the first block: it was read before the file was measured, and
    // a change in between dates the file after it, so that the look before
    // the copy takes its place would not see that the block is stale.
    if (!read_exactly(in, 0, data->get(), size)) return 0;
    const std::uint32_t cut = repair_offset(data->get(), size);
    // One that grew since it was measured is still being written, by a
    // download say: its copy would lack the rest. A later run repairs it whole.
    return cut > 0 && ends_at(in, size) ? cut : 0;
}

// Reads on in `in`, the file `name` listed with attributes `listed`, whose
// first block it holds, and tells where its repaired copy begins, or 0 when
// there is nothing to cut. A sound file is told by its first block alone: it
// is neither measured nor read further, nor memory for its whole taken. Only
// a file that may need cutting is measured, setting `size` and `mode`, and
// read whole into `data`. Says so when it turns out not to be a plain file,
// or too large.
std::uint32_t read_to_cut(const char* name, opened_file* in, DWORD listed, std::uint32_t* size, data_buffer* data,
                          file_mode* mode) {
    if (in->block_read && begins_as_jpeg(in->block, in->got)) return 0;
    // A file opened ahead of the walk may have been replaced under its name
    // since: what is cut and put in place must be what the name holds now.
    if (in->read_ahead) {
        if (!open_again(name, listed, in)) {
            report("Unable to open file, skipping %s\n", name);
            return 0;
        }
        if (in->block_read && begins_as_jpeg(in->block, in->got)) return 0;
    }
    std::uint64_t measured = 0;
    if (!measure_plain_file(in->file, listed, &measured, mode)) {
        report("Unable to open file, skipping %s\n", name);
        return 0;
    }
    // The repair takes a 32-bit size; cutting a larger one down would damage the file.
    if (measured > UINT32_MAX) {
        report("Unable to handle a file of 4 GiB or more, skipping %s\n", name);
        return 0;
    }
    *size = static_cast<std::uint32_t>(measured);
    // A first block other than the file's start as measured: the file changed
    // since the block was read, which a helper may have done well before.
    // The block as it is now decides; a change after this is seen below.
    const std::uint32_t start = *size < header_block ? *size : header_block;
    if (in->block_read && in->got != start) read_first_block_anew(in);
    if (!in->block_read || in->got != start) return 0;
    const std::uint32_t cut = read_whole_to_cut(name, in->file, *size, data);
    if (cut > 0) keep_rights_of_owning_group(in->file, mode);
    return cut;
}

// Where the repaired copy of `name` begins in the bytes that read_to_cut()
// leaves in `data`, or 0 when there is nothing to cut; `size` and `mode` as
// read_to_cut() sets them. Says so when the file cannot be opened.
std::uint32_t find_cut(const char* name, DWORD listed, std::uint32_t* size, data_buffer* data, file_mode* mode) {
    opened_file in;
    if (!open_with_first_block(name, listed, &in)) {
        report("Unable to open file, skipping %s\n", name);
        return 0;
    }
    const std::uint32_t cut = read_to_cut(name, &in, listed, size, data, mode);
    if (in.file != INVALID_HANDLE_VALUE) CloseHandle(in.file);
    return cut;
}

// Writes `length` bytes to `out` and has them begin on their way to the disk;
// closes it if that failed. True only if it succeeded.
bool write_or_close(std::FILE* out, const unsigned char* data, std::size_t length) {
    if (std::fwrite(data, length, 1, out) == 1 && start_write_back(out)) return true;
    std::fclose(out);
    return false;
}

// Makes `call`, a move or a removal, and makes it again while another program
// may hold it up only for a moment; true once it succeeds.
template <typename Call>
bool with_retries(Call call) {
    for (unsigned attempt = 0;; ++attempt) {
        if (call() != FALSE) return true;
        if (!worth_another_try(attempt)) return false;
    }
}

// Removes a copy that will not take its photo's name. A virus scanner or an
// indexer may have opened it the moment it was written, which holds up its
// removal as it would a move.
void remove_copy(const char* copy) {
    with_retries([&] { return DeleteFileA(copy); });
}

// With the backup already a second name of the damaged file: the repaired copy
// takes the file's name in one step, or else the backup name is given up again.
// The name may hold another program's file by then, which keeps it; the
// backup then holds the only copy of the damaged bytes, and stays. Put there
// before the backup was made, that file has the backup as a second name,
// which is given up.
void replace_linked(const char* name, const char* copy, const char* backup, const file_mode& source) {
    if (with_retries([&] { return replace_linked_file(copy, name, backup, source); })) return;
    // Undo first, so that whatever happens to the output the folder is settled.
    const bool undone = with_retries([&] { return remove_second_name(backup, name); });
    report("%s => %s failed.\n", copy, name);
    // A backup that stays, because another program holds the file open (on
    // Windows) or has put another under the name, would be repaired by a
    // later run as a file of its own: it must not go unmentioned.
    if (!undone) report("%s => %s failed.\n", backup, name);
}

// Moves the damaged file to its backup name and the repaired copy to the
// file's name, reporting each move that fails.
void replace_by_renames(const char* name, const char* copy, const char* backup) {
    // NOLINTNEXTLINE(readability-suspicious-call-argument): `name` is the existing file, `backup` its new name
    const bool backed_up = with_retries([&] { return MoveFileA(name, backup); });
    if (!backed_up) report("%s => %s failed.\n", name, backup);
    if (with_retries([&] { return MoveFileA(copy, name); })) return;
    // The user's name must never be left empty: put the damaged file back, and
    // before saying anything, so that whatever happens to the output the
    // folder is settled.
    const bool put_back = !backed_up || with_retries([&] { return MoveFileA(backup, name); });
    report("%s => %s failed.\n", copy, name);
    if (!put_back) report("%s => %s failed.\n", backup, name);
}

// Gives the damaged file its backup name and the repaired copy the file's name.
// Where the file system has hard links, the backup is made as a second name
// of the file and the copy then replaces the name in one step, so that no
// crash can leave the name missing. A link that cannot be made (the backup
// name is taken, or there are no hard links) leaves the two renames, with the
// same messages and the same end states; so does a file listed as read-only,
// which Windows lets be renamed but not replaced.
void replace_with_copy(const char* name, DWORD listed, const file_mode& source, const char* copy, const char* backup) {
    if ((listed & FILE_ATTRIBUTE_READONLY) == 0 && CreateHardLinkA(backup, name, nullptr) != FALSE) {
        replace_linked(name, copy, backup, source);
    } else {
        replace_by_renames(name, copy, backup);
    }
}

}  // namespace

bool begins_as_jpeg(const unsigned char* data, std::uint32_t size) {
    static_assert(sizeof jpeg_start < signature_length, "the signature begins as a JPEG");
    static_assert(sizeof jpeg_start <= first_look && first_look <= header_block, "the first look tells a JPEG");
    return size >= sizeof jpeg_start && std::memcmp(data, jpeg_start, sizeof jpeg_start) == 0;
}

bool read_first_block(HANDLE in, unsigned char (&block)[header_block], std::uint32_t* got) {
    while (*got < header_block && !begins_as_jpeg(block, *got)) {
        DWORD more = 0;
        const std::uint32_t wanted = *got == 0 ? first_look : header_block - *got;
        if (!read_at(in, *got, block + *got, wanted, &more)) return false;
        if (more == 0) return true;
        *got += more;
    }
    return true;
}

std::uint32_t repair_offset(const unsigned char* data, std::uint32_t size) {
    if (size < signature_length || begins_as_jpeg(data, size)) return 0;
    const std::uint32_t last_start = size - signature_length;
    std::uint32_t at = 0;
    // A block's pair test reads one byte past its last start, which still
    // lies within the data while that start is a possible one.
    for (; last_start - at >= scan_block; at += scan_block) {
        if (!may_hold_start(data + at)) continue;
        const std::uint32_t found = first_start(data, at, at + scan_block);
        if (found < at + scan_block) return found;
    }
    const std::uint32_t found = first_start(data, at, last_start + 1);
    return found <= last_start ? found : 0;
}

bool opens_to_repair(const char* name) {
    return find_text(name, extension) != nullptr;
}

bool name_copy_of(const char* name, char (&copy)[MAX_PATH]) {
    const char* split = find_text(name, extension);
    if (split == nullptr) return false;
    build_copy_name(name, split, copy);
    return true;
}

bool write_copy(const char* name, std::uint32_t listed, written_copy* copy) {
    const char* split = find_text(name, extension);
    if (split == nullptr) {
        report("Unable to find extension, skipping %s\n", name);
        return false;
    }
    data_buffer data;
    std::uint32_t size = 0;
    file_mode mode;
    // A file with nothing to cut is passed over before anything is named or
    // created: its folder is not written to, whatever its name or its place.
    const std::uint32_t offset = find_cut(name, listed, &size, &data, &mode);
    if (offset == 0) return false;

    if (!new_names_fit(name)) {
        report("Unable to build backup name, skipping %s\n", name);
        return false;
    }
    std::snprintf(copy->name, sizeof copy->name, "%s", name);
    build_copy_name(name, split, copy->copy);
    build_backup_name(name, copy->backup);
    // A photo that another program holds so that it cannot be renamed would
    // get its copy and its backup name and then keep neither: one passed over
    // before either is made is repaired whole by a later run.
    if (!can_be_moved(name)) {
        report("Unable to open file, skipping %s\n", name);
        return false;
    }

    copy->out = create_new_file(copy->copy, mode);
    if (copy->out == nullptr) {
        report("Unable to create file %s, skipping: %s\n", copy->copy, name);
        return false;
    }
    copy->length = size - offset;
    if (!write_or_close(copy->out, data.get() + offset, copy->length)) {
        report("Unable to write file %s, skipping: %s\n", copy->copy, name);
        remove_copy(copy->copy);
        return false;
    }
    copy->listed = listed;
    copy->mode = mode;
    copy->size = size;
    return true;
}

bool wait_for_copy(const written_copy& copy, bool written_back) {
    bool on_disk = written_back ? confirm_written_back(copy.out) : flush_to_disk(copy.out);
    on_disk = std::fclose(copy.out) == 0 && on_disk;
    return on_disk;
}

void finish_copy(const written_copy& copy, bool on_disk) {
    if (!on_disk) {
        report("Unable to write file %s, skipping: %s\n", copy.copy, copy.name);
        remove_copy(copy.copy);
        return;
    }
    // Writing and flushing the copy takes long enough for a download still
    // writing the file to add to it, or for another program to put a file
    // under its name: the copy would then take the name with less than it
    // holds. Passed over as a file that changed before its read is, the copy
    // given up; a later run repairs it whole.
    if (!unchanged_since_read(copy.name, copy.mode, copy.size)) {
        remove_copy(copy.copy);
        return;
    }
    give_attributes(copy.copy, copy.mode);
    report(".");
    replace_with_copy(copy.name, copy.listed, copy.mode, copy.copy, copy.backup);
}

void fix_file(const char* name, std::uint32_t listed) {
    written_copy copy;
    if (write_copy(name, listed, &copy)) finish_copy(copy, wait_for_copy(copy));
}
