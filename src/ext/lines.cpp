/*
 * Joins pieces of up to 4095 characters until one ends in a newline or the file ends.
 */
#include "ext/lines.h"

#include <cstring>

namespace corvane::ext {

whole_lines::outcome whole_lines::next(kernel::line_reader &file) {
    buffer_.clear();
    char piece[4096];
    bool got = false;
    while (file.next(piece, sizeof piece)) {
        got = true;
        size_t len = strlen(piece);
        const bool ended = len > 0 && piece[len - 1] == '\n';
        if (ended) len--;
        if (!buffer_.append_copies(piece, len)) return out_of_memory;
        if (ended) break;
    }
    // A last line with no newline is still returned; end means nothing was read.
    if (!got) return end;
    return buffer_.append_copies("", 1) ? line : out_of_memory;
}

}  // namespace corvane::ext
