#include <cstdio>

#include "file_system.h"
#include "version.h"
#include "walk.h"

namespace {

// One source line for each line the user sees.
// clang-format off
constexpr char banner[] =
    "KORVEL (https://korvel.example) fixer v" KORVEL_FIXER_VERSION " by the KORVEL authors\n"
    "Fixes bad beginning of JPEG header on https://images.example version 2.\n"
    "\n";
// clang-format on

}  // namespace

int main() {
    defer_interruptions();
    // The dots are live progress on a terminal; a line-buffered stream would
    // hold them back until the next message.
    if (output_is_terminal()) std::setvbuf(stdout, nullptr, _IONBF, 0);
    begin_console_output();
    std::fputs(banner, stdout);
    walk_tree();
    // A stop asked for during the last file, or while the output goes out,
    // still ends the run as a stop.
    std::fflush(stdout);
    deliver_deferred_interruption();
    end_console_output();
    return 0;
}
