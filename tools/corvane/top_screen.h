// How `corvane top` lays out and draws a refresh: the header (CPU bars
// split by mode as htop draws them, memory, swap, tasks, load, pressure,
// disk and network rates), the process list and the help screen, onto a
// canvas that is either the terminal (ncurses) or plain text (--batch).
#pragma once

#include "top_model.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::tool::top {

enum class style {
    plain,
    title,
    heading,
    selected,
    label,
    user,
    nice,
    system,
    iowait,
    irq,
    steal,
    memory_used,
    memory_buffers,
    memory_cache,
    swap_used,
    dim,
    warning,
};
constexpr int style_count = static_cast<int>(style::warning) + 1;

// A surface of rows and columns. Text is UTF-8; a row is cut at the right
// edge, never wrapped, and nothing lands outside.
class canvas {
public:
    virtual ~canvas() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Whether styles show as colours; without, bars tell modes by their
    // characters.
    virtual bool colours() const = 0;
    // Writes text at (y, x); returns the columns it took.
    int put(int y, int x, std::string_view text, style s = style::plain);
    // Paints row y blank in style s (a bar across the width).
    virtual void fill(int y, style s) = 0;

protected:
    // Writes text that fits (sanitised, `taken` columns of at most
    // width() - x).
    virtual void write(int y, int x, std::string_view text, int taken, style s) = 0;
};

// Whether text is all printable ASCII: a column a byte, nothing to clean.
bool printable_ascii(std::string_view text);

// Text as a terminal can show it in at most `columns` columns: bytes that
// are not UTF-8 become U+FFFD, control characters and what this locale
// cannot show '?'. Sets used to the columns taken.
std::string fit_text(std::string_view text, int columns, int &used);

struct view_state {
    double interval = 1.0;
    bool batch = false;        // every row and core, nothing cut below
    bool filtering = false;    // the filter is being typed
    std::string message;       // a line for the footer, e.g. an error
};

// The rows of the process list under the header on a canvas this high.
int list_rows(const host_figures &host, const canvas &c, const view_state &view);

// One refresh: header, process list and footer.
void draw_screen(canvas &c, const host_figures &host, const process_table &table, const view_state &view);

// The keys, in place of the list.
void draw_help(canvas &c);

// printf into a string (one screen row: 511 bytes at most).
std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Units for the header and the list.
std::string human_bytes(double bytes);     // "512B", "15.0K", "3.2G"
std::string cpu_time(double seconds);      // TIME+: "12:34.56", "1234h"
std::string duration(uint64_t seconds);    // "3d 04:05:06", "04:05:06"

} // namespace corvane::tool::top
