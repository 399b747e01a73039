// For the test-only interposers loaded with LD_PRELOAD into the real program:
// what they count must be the same from run to run, and the dynamic loader
// and the C library's start make calls of their own before main.
#pragma once

// Whether the program's main has begun.
__attribute__((visibility("hidden"))) bool program_in_main();
