// Spreading a fuzz input over fixed-layout records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::fuzz {

// Fills `size` bytes at `out` from data[pos...], the input repeated, so
// that short inputs reach every field; pos moves on.
void fill_repeating(void *out, size_t size, const uint8_t *data, size_t len, size_t &pos);

}  // namespace corvane::fuzz
