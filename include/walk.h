// The walk over the current directory and everything below it.
#pragma once

// Hands every candidate file below the current directory to the repair, depth
// first, leaving out directories whose names begin with a dot. Returns with the
// same directory current, unless leaving a subdirectory failed and the walk
// stopped (it says so on standard output).
void walk_tree();
