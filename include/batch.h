// The damaged photos of one folder repaired in batches, so that the disk is
// waited for once per batch rather than once per photo, and the messages that
// go with them.
#pragma once

#include <cstdint>

// Repairs the candidate file `name` as fix_file() does, but as one of a batch:
// its copy is written now and begins on its way to the disk, and the wait for
// the disk, the moves and everything said about the file come when the batch
// ends, in the files' order. Ends the batch when it is full. A stop asked for
// meanwhile is taken between batches only.
void repair_in_batch(const char* name, std::uint32_t listed);

// Ends the batch in hand, if any: waits until every copy is on the disk, then
// puts each in place and says what happened, in the files' order. Then, batch
// or not, takes a stop asked for meanwhile. Called before anything else in the folder is
// handled or said, and before the walk leaves the folder.
void end_batch();

// Prints as std::printf() does, or, while a batch is in hand, keeps the text
// to be printed in its place when the batch ends.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
