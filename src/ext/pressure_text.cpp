/*
 * Turns the text of a pressure file into one record in a single pass. parse_pressure walks the
 * lines, parse_line reads each into figures of its own, and named takes one "name=value" pair at a
 * time off the same scanner, so the fields must come in the order avg10, avg60, avg300, total. A
 * line that fails at some step adds nothing to the record.
 */
#include "ext/pressure_text.h"

#include "kernel/text_scanner.h"

#include <cstring>

namespace corvane::ext {

namespace {

// "name=" then a figure read by read.
template <typename T, typename Read>
bool named(kernel::text_scanner &scan, const char *name, T &value, Read read) {
    const char *start = scan.rest();
    while (kernel::text_scanner::is_blank(*start)) start++;
    const size_t len = strlen(name);
    // The '=' must follow at once, so "avg10" does not match "avg100=5".
    if (strncmp(start, name, len) != 0 || start[len] != '=') return false;
    kernel::text_scanner rest(start + len + 1);
    if (kernel::text_scanner::is_blank(*rest.rest()) || !read(rest, value)) return false;
    // The caller's scanner moves only once the whole pair has been read.
    scan = rest;
    return true;
}

struct line_figures {
    double avg10 = 0, avg60 = 0, avg300 = 0;
    uint64_t total = 0;
};

bool parse_line(const char *line, const char *&next, bool &some, line_figures &out) {
    kernel::text_scanner scan(line);
    char kind[8];
    // Set before any return, so the caller can step past a line that is rejected; null when no
    // newline follows.
    next = strchr(line, '\n');
    if (!scan.word(kind, sizeof kind)) return false;
    if (strcmp(kind, "some") == 0)
        some = true;
    else if (strcmp(kind, "full") == 0)
        some = false;
    else
        return false;
    auto decimal = [](kernel::text_scanner &s, double &v) { return s.decimal(v); };
    auto number = [](kernel::text_scanner &s, uint64_t &v) {
        return kernel::text_scanner::is_digit(*s.rest()) && s.number(v);
    };
    if (!named(scan, "avg10", out.avg10, decimal) || !named(scan, "avg60", out.avg60, decimal) ||
        !named(scan, "avg300", out.avg300, decimal) || !named(scan, "total", out.total, number))
        return false;
    // The line ends here (blanks aside).
    const char *p = scan.rest();
    while (*p == ' ' || *p == '\t' || *p == '\r') p++;
    return *p == '\n' || *p == '\0';
}

}  // namespace

bool parse_pressure(const char *text, corvane_ext_pressure_figures &out) {
    out = corvane_ext_pressure_figures{};
    for (const char *line = text; line != nullptr && *line != '\0';) {
        const char *next = nullptr;
        bool some = false;
        line_figures f;
        // If a kind comes twice, the later whole line overwrites the earlier.
        if (parse_line(line, next, some, f)) {
            if (some) {
                out.some_avg10 = f.avg10;
                out.some_avg60 = f.avg60;
                out.some_avg300 = f.avg300;
                out.some_total_us = f.total;
                out.present |= CORVANE_EXT_PRESSURE_SOME;
            } else {
                out.full_avg10 = f.avg10;
                out.full_avg60 = f.avg60;
                out.full_avg300 = f.avg300;
                out.full_total_us = f.total;
                out.present |= CORVANE_EXT_PRESSURE_FULL;
            }
        }
        // After a final newline this points at the terminating NUL, which ends the loop.
        line = next != nullptr ? next + 1 : nullptr;
    }
    return out.present != 0;
}

}  // namespace corvane::ext
