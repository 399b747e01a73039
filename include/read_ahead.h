// The coming photos of the current folder opened and read by helper threads
// while the walk is still busy with the ones before them, so that several
// reads wait for the disk at once instead of one after another; and the
// folder that the walk enters after them listed meanwhile, so that the walk's
// own listing of it finds it in memory.
//
// The helpers only read: they open the files that the walk said would come,
// with the flags that the walk's own open takes, read their first blocks and
// ask for the rest of a file whose first block shows something to cut, and
// list the folder that the walk said it enters next. What
// they could not do, the walk does itself when it comes to the file, so a
// helper's failure changes nothing. They never change the current directory,
// and the walk never changes it while one of them has a file in hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_system.h"
#include "repair.h"

// A file open for reading with read_at(), and the start of its first block.
struct opened_file {
    HANDLE file;
    unsigned char block[header_block];
    std::uint32_t got;  // how much of the block read_first_block() read
    bool block_read;    // false when a read failed
    bool read_ahead;    // opened by a helper, perhaps long before the walk came to it
};

// A file that the walk will come to: its listed name and attributes.
struct coming_file {
    std::string name;
    DWORD listed;
};

// Readies the read-ahead, if the limit on open files is generous (on POSIX,
// 272 or more beyond what the program was started with). The helpers start
// the first time the walk's read of a file told to read_ahead() would wait
// for the disk, and from then on read every file told, from the walk's next
// one on; where the system gives no thread, everything is done as before.
void begin_read_ahead();

// Whether read_ahead() is worth telling the files of the current directory:
// false where no read waits for a disk (a file system in memory), and where
// no helper can be had.
bool reads_ahead_here();

// The folder that the walk will enter once it has come past the files told
// with it: its listed name and attributes, in the directory `levels_up`
// steps above the current one.
struct coming_folder {
    std::string name;  // empty when it is not known
    DWORD listed;
    unsigned levels_up;
    directory_mark above;  // the mark of the directory that it is in
};

// Has the helpers read `files`, files of the current directory that the walk
// will come to in this order, in place of any told before, and then the
// listing of `next`, which the walk makes itself when it enters it.
void read_ahead(std::vector<coming_file> files, coming_folder next);

// Closes what was read ahead and not taken, and returns once no helper has a
// file of the current directory in hand. Called before the current directory
// changes, and before read_ahead() is told another folder's files: between
// files, with no batch open, so that a stop asked for while it waits is
// taken (deliver_deferred_interruption()), and a helper that its file
// system holds up cannot hold the stop up with it.
void forget_read_ahead();

// forget_read_ahead(), then ends the helpers and waits until they have.
void end_read_ahead();

// Closes `opened` and opens `name` again, listed with attributes `listed`,
// and reads its first block, as open_with_first_block() does itself: so that
// it holds what the name holds now. False, with nothing open, when the file
// could not be opened.
bool open_again(const char* name, DWORD listed, opened_file* opened);

// Reads the first block of the file open in `opened` again, from its start.
void read_first_block_anew(opened_file* opened);

// Begins the read-ahead, and ends it on every way out of the scope.
struct read_ahead_scope {
    read_ahead_scope() { begin_read_ahead(); }
    ~read_ahead_scope() { end_read_ahead(); }
    read_ahead_scope(const read_ahead_scope&) = delete;
    read_ahead_scope& operator=(const read_ahead_scope&) = delete;
};

// Opens `name`, listed with attributes `listed`, as open_plain_file() does,
// and reads its first block into `opened` as read_first_block() does; or
// takes both from a helper that did it. A file told to read_ahead() while
// the helpers do not read has its first read made only from memory first;
// where that would wait, the helpers begin. False, with nothing open, when
// the file could not be opened.
bool open_with_first_block(const char* name, DWORD listed, opened_file* opened);
