// Whole lines of a kernel file, of any length, into a buffer that grows
// when a longer line comes and keeps its memory.
#ifndef CORVANE_EXT_LINES_H
#define CORVANE_EXT_LINES_H

#include "ext/storage.h"
#include "kernel/file_reading.h"

#include <cstddef>

namespace corvane::ext {

class whole_lines {
public:
    enum outcome { line, end, out_of_memory };

    // The next line into text(), NUL-terminated, without its newline.
    outcome next(kernel::line_reader &file);
    char *text() { return buffer_.size() != 0 ? &buffer_[0] : empty_; }
    size_t length() const { return buffer_.size() != 0 ? buffer_.size() - 1 : 0; }

private:
    table<char> buffer_;
    char empty_[1] = "";
};

}  // namespace corvane::ext

#endif
