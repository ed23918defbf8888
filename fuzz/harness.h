// Shared by the fuzz targets: a small fixture tree of /proc and /sys, cycles
// run on the fake clock, and the invariant checks that end a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "require.h"

namespace corvane::fuzz {

// Separates the texts of one file for successive cycles within an input.
inline constexpr const char k_cycle_separator[] = "\n%%\n";

// Writes the input as the file `rel` of the fixture tree (the part before
// the first separator for the first cycle, the next part for the next; the
// last part stays), then runs init, two further collects one fake second
// apart, a snapshot and cleanup, checking the records after every collect.
void run_file_cycles(const char *rel, const uint8_t *data, size_t size);

}  // namespace corvane::fuzz
