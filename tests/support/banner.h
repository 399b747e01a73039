// What the program writes before anything else, as Linux writes it.
#pragma once

#include <string>

#include "version.h"

// clang-format off
inline const std::string banner =
    "KORVEL (https://korvel.example) fixer v" KORVEL_FIXER_VERSION " by the KORVEL authors\n"
    "Fixes bad beginning of JPEG header on https://images.example version 2.\n"
    "\n";
// clang-format on
