// The repair of one candidate file in the current directory.
#pragma once

#include <cstdint>
#include <cstdio>

#include "file_system.h"

// Cuts the junk ahead of the first JFIF header off the file `name`, whose
// listed attributes (FILE_ATTRIBUTE_...) are `listed`: the repaired bytes
// take the name, and the damaged bytes are kept under the backup name. A
// file with nothing to cut is only read, and a sound one only as far as its
// first block. Writes at most a dot or the lines that say what went wrong,
// and always returns.
void fix_file(const char* name, std::uint32_t listed);

// Whether fix_file() opens a file named `name` at all, rather than say that
// it finds no extension.
bool opens_to_repair(const char* name);

// fix_file() in two halves, split where it waits for the disk, so that a
// batch of copies can be waited for at once.
struct written_copy {
    char name[MAX_PATH];
    char copy[MAX_PATH];
    char backup[MAX_PATH];
    std::FILE* out;  // the copy, still open, its bytes on their way to the disk
    std::uint32_t length;
    std::uint32_t size;    // the damaged file's size when it was read
    std::uint32_t listed;  // the damaged file's listed attributes
    file_mode mode;        // what the copy takes from it
};

// Puts in `copy` the name that the repaired copy of `name` is written under;
// false when `name` has none, for want of the extension.
bool name_copy_of(const char* name, char (&copy)[MAX_PATH]);

// The first half: writes the repaired copy of `name` and has its bytes begin
// on their way to the disk. True when there is such a copy, described in
// `copy`, which finish_copy() must then be given; otherwise it has said why
// if anything went wrong, and left nothing behind.
bool write_copy(const char* name, std::uint32_t listed, written_copy* copy);

// Waits until the copy's bytes are on the disk and closes it; true only if
// both succeeded. `written_back` says that a write_file_system_back() that
// returned true came after the copy was written, so that only its own
// failures are still to be asked for. A failed flush is never tried again:
// after one, what the file holds on disk is unknown.
bool wait_for_copy(const written_copy& copy, bool written_back = false);

// The second half, once wait_for_copy() has told whether the copy is
// `on_disk`: a copy that is puts the damaged file under the backup name and
// takes its name; one that is not is removed. Says what it did as fix_file()
// does.
void finish_copy(const written_copy& copy, bool on_disk);

// A sound file is told by its first three bytes, so only this much is read
// before deciding whether the rest is needed at all: one page, since reading
// more of a sound photo costs time and tells nothing.
constexpr std::uint32_t header_block = 4 * 1024;

// How much the first read of a file asks for: enough to tell a sound one,
// for which copying a whole page costs more, where the file is in memory,
// than the rest of its handling. The rest of the block is read only for a
// file that does not begin as a JPEG.
constexpr std::uint32_t first_look = 16;

// Whether the first `size` bytes of `data` begin as a JPEG does (FF D8 FF),
// which the JFIF signature does as well: then there is nothing to cut.
bool begins_as_jpeg(const unsigned char* data, std::uint32_t size);

// Reads the first block of `in` into `block`, on from the `got` bytes of it
// held already (0 for none, and then the first read asks for `first_look`
// bytes), and sets `got` to how much of it was read: the whole block, the
// whole file if it is shorter, or as soon as they show it, as much as tells
// that the file begins as a JPEG. False if a read failed.
bool read_first_block(HANDLE in, unsigned char (&block)[header_block], std::uint32_t* got);

// Where the first JFIF header begins in `data`, or 0 when there is nothing to
// cut: the data begins as a JPEG already (FF D8 FF, a JFIF header or any
// other first segment), or holds the header nowhere. Never looks past `size`.
std::uint32_t repair_offset(const unsigned char* data, std::uint32_t size);
