// The repair of one candidate file in the current directory.
#pragma once

#include <cstdint>

// Cuts the junk ahead of the first JFIF header off the file `name`, whose
// listed size is `size` and whose listed attributes (FILE_ATTRIBUTE_...) are
// `listed`: the repaired bytes take the name, and the damaged bytes are kept
// under the backup name. A file with nothing to cut is only read. Writes at
// most a dot or the lines that say what went wrong, and always returns.
void fix_file(const char* name, std::uint32_t size, std::uint32_t listed);

// Where the first JFIF header begins in `data`, or 0 when there is nothing to
// cut: the data begins as a JPEG already (FF D8 FF, a JFIF header or any
// other first segment), or holds the header nowhere. Never looks past `size`.
std::uint32_t repair_offset(const unsigned char* data, std::uint32_t size);
