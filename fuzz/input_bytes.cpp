#include "input_bytes.h"

namespace corvane::fuzz {

void fill_repeating(void *out, size_t size, const uint8_t *data, size_t len, size_t &pos) {
    auto *bytes = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < size; i++, pos++) bytes[i] = data[pos % len];
}

}  // namespace corvane::fuzz
