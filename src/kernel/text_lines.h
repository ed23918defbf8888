// Lines of a text in memory, handed out as line_reader::next_line hands out
// those of a file, so a parser reads a string and a file alike.
#ifndef CORVANE_KERNEL_TEXT_LINES_H
#define CORVANE_KERNEL_TEXT_LINES_H

#include <cstddef>
#include <cstring>

namespace corvane::kernel {

class text_lines {
public:
    explicit text_lines(const char *text) : p_(text) {}

    // The start of the next line (at most cap - 1 bytes, its newline
    // included when it fits), the rest of a longer one dropped; false at the
    // end of the text.
    bool next_line(char *out, size_t cap) {
        if (*p_ == '\0' || cap == 0) return false;
        const char *newline = strchr(p_, '\n');
        const size_t len = newline != nullptr ? static_cast<size_t>(newline - p_) + 1 : strlen(p_);
        const size_t take = len < cap - 1 ? len : cap - 1;
        memcpy(out, p_, take);
        out[take] = '\0';
        p_ += len;
        return true;
    }

private:
    const char *p_;
};

}  // namespace corvane::kernel

#endif
