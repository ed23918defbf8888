/*
 * Draws one refresh of host figures and the process table as styled text at rows and columns of a
 * canvas. draw_screen asks make_plan which header lines fit and where the list starts, walks a row
 * counter down the header, and has draw_row lay out the heading and each process in the columns
 * fitting_columns keeps. Text goes through canvas::put, which returns the columns it took, so
 * callers chain pieces by adding that to x. Nothing is kept between refreshes: scroll position,
 * selection and sort order are read from the table.
 */
#include "top_screen.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cwchar>
#include <ctime>

namespace corvane::tool::top {

// Bytes from 0x80 up fail whether char is signed or not: signed they are negative, unsigned they
// lie above 0x7e. Empty text passes.
bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; });
}

std::string fit_text(std::string_view text, int columns, int &used) {
    used = 0;
    std::string out;
    if (columns <= 0) return out;
    // Printable ASCII, as most text is: a column a byte, nothing to check.
    if (printable_ascii(text)) {
        used = static_cast<int>(std::min(text.size(), static_cast<size_t>(columns)));
        return std::string(text.substr(0, static_cast<size_t>(used)));
    }
    std::string clean;
    append_utf8(clean, text.data(), text.size());
    std::mbstate_t state{};
    const char *p = clean.data();
    const char *end = p + clean.size();
    while (p < end && used < columns) {
        wchar_t wc;
        const std::size_t n = mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
        // mbrtowc reports bad or incomplete input as values at the top of size_t, so comparing
        // with the bytes left catches both; 0 means a NUL character. The state is reset because an
        // error leaves it undefined, and continuation bytes (10xxxxxx) are skipped so that a
        // character gives one '?' and not one a byte.
        if (n == 0 || n > static_cast<std::size_t>(end - p)) { // not in this locale: one '?' a character
            state = {};
            p++;
            while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) p++;
            out += '?';
            used++;
            continue;
        }
        int w = wcwidth(wc);
        // wcwidth is negative for control characters such as an escape, which would act on the
        // terminal if they were passed on.
        if (w < 0) {
            out += '?';
            used++;
            p += n;
            continue;
        }
        // A wide character that would cross the limit ends the text instead of being halved, so
        // used can stay below columns: three characters of two columns each in 5 columns give two
        // characters and used = 4.
        if (used + w > columns) break;
        out.append(p, n);
        p += n;
        used += w;
    }
    return out;
}

int canvas::put(int y, int x, std::string_view text, style s) {
    // A start outside the canvas writes nothing and takes 0 columns. Only the right edge cuts
    // text: with a negative x the whole text is dropped, not just its first part.
    if (y < 0 || y >= height() || x < 0 || x >= width()) return 0;
    const int room = width() - x;
    if (printable_ascii(text)) { // as it is, up to the edge
        const int used = static_cast<int>(std::min(text.size(), static_cast<size_t>(room)));
        write(y, x, text.substr(0, static_cast<size_t>(used)), used, s);
        return used;
    }
    int used = 0;
    const std::string fitted = fit_text(text, room, used);
    write(y, x, fitted, used, s);
    return used;
}

std::string printed(const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started on the line above; clang 14 loses it
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

namespace {

// Numbers written into a buffer of the caller's (at least k_number_room
// bytes), as printf writes them; each returns the length.
constexpr size_t k_number_room = 32;

size_t put_decimal(uint64_t v, char *out) {
    // Twenty digits hold the largest uint64_t, 18446744073709551615. They come out lowest first,
    // so the copy below reverses them, and the do-while gives 0 its one digit. No NUL is written:
    // callers must go by the length.
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    return n;
}

size_t put_signed(int64_t v, char *out) {
    if (v >= 0) return put_decimal(static_cast<uint64_t>(v), out);
    out[0] = '-';
    // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit an int64_t.
    return 1 + put_decimal(0 - static_cast<uint64_t>(v), out + 1);
}

// "%.0f" or "%.1f" (decimals 0 or 1). Below 1e6 the scaled value is within
// 1e-9 of the exact one, so away from a tie it rounds as printf does;
// printf itself near a tie, for large, negative or odd values.
size_t put_fixed(double v, int decimals, char *out, size_t size = k_number_room) {
    // With one decimal, 12.34 scales to 123.4: whole is 123, the rest of 0.4 rounds down, and 12,
    // a point and 3 are written. 0.97 scales to 9.7 and rounds up to 10, which gives 1.0 with no
    // separate step for the carry.
    const double scaled = decimals == 0 ? v : v * 10.0;
    // NaN fails the first comparison. Negative zero passes it, so signbit sends it to printf,
    // which writes its minus sign.
    if (v >= 0 && v < 1e6 && !std::signbit(v)) {
        const double whole = std::floor(scaled);
        const double rest = scaled - whole;
        if (std::fabs(rest - 0.5) > 1e-6) {
            const uint64_t n = static_cast<uint64_t>(whole) + (rest > 0.5 ? 1 : 0);
            if (decimals == 0) return put_decimal(n, out);
            size_t len = put_decimal(n / 10, out);
            out[len++] = '.';
            out[len++] = static_cast<char>('0' + n % 10);
            return len;
        }
    }
    const int n = snprintf(out, size, decimals == 0 ? "%.0f" : "%.1f", v);
    // snprintf returns the length it wanted, which may be more than it wrote, so the result is
    // held to the buffer less its NUL.
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

// human_bytes' text (size: out's, k_number_room at least).
size_t put_bytes(double bytes, char *out, size_t size = k_number_room) {
    static const char units[] = "BKMGTPE";
    int unit = 0;
    while (bytes >= 1024.0 && unit < 6) {
        bytes /= 1024.0;
        unit++;
    }
    // One decimal would turn 99.95 into 100.0, so from there on it is dropped: 15360 bytes become
    // 15.0K, 102400 become 100K. Plain bytes are shown whole.
    size_t len = put_fixed(bytes, unit == 0 || bytes >= 99.95 ? 0 : 1, out, size);
    // Keeps a byte for the unit even when the number was cut at the end of the buffer.
    len = std::min(len, size - 2);
    out[len++] = units[unit];
    return len;
}

// cpu_time's text.
size_t put_cpu_time(double seconds, char *out) {
    // Rounding once, before the split into minutes and seconds, lets a carry reach every part:
    // 59.999 seconds are 6000 hundredths and print as 1:00.00, not 0:60.00. Negative times count
    // as 0.
    const auto hundredths = static_cast<unsigned long long>(std::llround(std::max(0.0, seconds) * 100.0));
    const unsigned long long minutes = hundredths / 6000;
    // From 10000 minutes on only whole hours are written: 600000 seconds are exactly 10000 minutes
    // and print as 166h.
    size_t len = put_decimal(minutes >= 10000 ? minutes / 60 : minutes, out);
    if (minutes >= 10000) {
        out[len++] = 'h';
        return len;
    }
    const auto two = [&](unsigned long long v) {
        out[len++] = static_cast<char>('0' + v / 10);
        out[len++] = static_cast<char>('0' + v % 10);
    };
    out[len++] = ':';
    two(hundredths / 100 % 60);
    out[len++] = '.';
    two(hundredths % 100);
    return len;
}

struct segment {
    double fraction;
    style s;
    char mono; // the character without colours
};

// "[||||##   ]" in `width` columns: each segment's share of the inside, in
// order; a share rounds so that the filled part matches the sum.
void draw_bar(canvas &c, int y, int x, int width, const segment *segments, int count) {
    if (width < 3) return;
    const int inner = width - 2;
    c.put(y, x, "[");
    double sum = 0;
    int drawn = 0;
    for (int i = 0; i < count; i++) {
        sum += std::max(0.0, segments[i].fraction);
        // The running sum is rounded, not each share. With 10 columns inside and two shares of
        // 0.25, the first ends at 3 (2.5 rounded) and the second at 5, so 3 and 2 marks are drawn;
        // rounded one by one they would take 6. The clamp keeps sums above 1 inside the brackets.
        const int upto = std::clamp(static_cast<int>(std::lround(sum * inner)), 0, inner);
        if (upto > drawn) {
            const char mark = c.colours() ? '|' : segments[i].mono;
            c.put(y, x + 1 + drawn, std::string(static_cast<size_t>(upto - drawn), mark), segments[i].s);
            drawn = upto;
        }
    }
    c.put(y, x + 1 + drawn, std::string(static_cast<size_t>(inner - drawn), ' ') + "]");
}

// Fills out in the order the bar shows the modes from left to right and returns their number. The
// caller's array needs room for 6.
int mode_segments(const cpu_modes &m, segment *out) {
    int n = 0;
    out[n++] = {m.nice, style::nice, '+'};
    out[n++] = {m.user, style::user, '|'};
    out[n++] = {m.system, style::system, '#'};
    out[n++] = {m.irq, style::irq, '!'};
    out[n++] = {m.steal, style::steal, '~'};
    out[n++] = {m.iowait, style::iowait, '.'};
    return n;
}

constexpr int core_cell_width = 40; // "127 [bar] 100.0%" at a legible bar length

void draw_core(canvas &c, int y, int x, int width, const cpu_modes &m) {
    c.put(y, x, printed("%3llu", static_cast<unsigned long long>(m.core)));
    segment s[6];
    const int n = mode_segments(m, s);
    // The 11 columns outside the bar are the core number and a blank before it (4), and a blank
    // and the percentage after it (1 + 6). A cell 39 wide gets a bar of 28, 26 of them inside the
    // brackets.
    draw_bar(c, y, x + 4, width - 11, s, n);
    c.put(y, x + width - 6, printed("%5.1f%%", std::min(100.0, m.busy() * 100.0)));
}

// The layout of one refresh. The rows it grants must match what draw_screen draws line by line, or
// the header and the list would overlap.
struct plan {
    int core_rows = 0;
    int core_columns = 1;
    bool cpu = false, memory = false, swap = false, tasks = false, pressure = false, container = false,
         disk = false, network = false;
    bool first_cores = false; // a row kept for the cores
    int list_top = 0;   // the row of the list's heading
    int list_rows = 0;  // rows below the heading
    bool footer = false;
};

// Shares out the rows. On 80x24 with 8 cores and no container line: 2 core columns, so 4 core rows
// needed; title and footer leave 22 rows, the list keeps 8 and the header gets 14. Eight lines are
// granted, one of them the cores' first row, which leaves 6; that row returned makes 7, the cores
// take 4, and the last 3 go to the list. It then starts at row 12, with 10 rows below its heading.
plan make_plan(const host_figures &host, const canvas &c, const view_state &view) {
    plan p;
    const int height = c.height();
    const unsigned cores = static_cast<unsigned>(host.cores.size());
    p.core_columns = std::max(1, c.width() / core_cell_width);
    const int cores_needed = static_cast<int>((cores + static_cast<unsigned>(p.core_columns) - 1) /
                                              static_cast<unsigned>(p.core_columns));
    int left = height - 1; // the title
    p.footer = !view.batch && height >= 3;
    if (p.footer) left--;
    // The list keeps a third of the screen, and its heading and a row.
    int list_keep = view.batch ? 0 : std::min(left, std::max(2, height / 3));
    int header = left - list_keep;
    // Header lines in the order they give way on a low terminal; a row of
    // cores (or its sum) right after the tasks.
    bool plan::*const order[] = {&plan::cpu,      &plan::memory,    &plan::tasks, &plan::first_cores, &plan::swap,
                                 &plan::pressure, &plan::container, &plan::disk,  &plan::network};
    for (bool plan::*line : order) {
        // Lines with nothing to show are passed over before the room is tested, so they cost no
        // row.
        if (line == &plan::container && host.container.empty()) continue;
        if (line == &plan::first_cores && cores_needed == 0) continue;
        if (header <= 0) break;
        p.*line = true;
        header--;
    }
    // The row kept for the cores goes back into the pool, and the clamp gives them as much of the
    // pool as they need. If the room ran out before their turn, the pool is 0 and no core is
    // drawn.
    if (p.first_cores) header++;
    p.core_rows = view.batch ? cores_needed : std::clamp(header, 0, cores_needed);
    header -= p.core_rows;
    if (header > 0) list_keep += header; // what the header leaves
    p.list_top = height - (p.footer ? 1 : 0) - list_keep;
    // In batch the list follows directly on the header: the title's row, one for each line
    // granted, and the core rows.
    if (view.batch) p.list_top = 1 + p.cpu + p.core_rows + p.memory + p.swap + p.tasks + p.pressure + p.container +
                                 p.disk + p.network;
    p.list_rows = view.batch ? 0 : std::max(0, list_keep - 1);
    return p;
}

int draw_cores(canvas &c, int y, const host_figures &host, const plan &p) {
    const unsigned cores = static_cast<unsigned>(host.cores.size());
    const int cell = c.width() / p.core_columns;
    const unsigned slots = static_cast<unsigned>(p.core_rows * p.core_columns);
    if (slots == 0) return y;
    // Cores fill the slots row by row. With 16 cores in 3 rows of 2 columns, 5 are drawn and the
    // sixth slot, at row 2 and column 1 of the grid, stands for the other 11.
    const unsigned shown = cores <= slots ? cores : slots - 1; // the last slot sums up the rest
    for (unsigned i = 0; i < shown; i++)
        draw_core(c, y + static_cast<int>(i) / p.core_columns, static_cast<int>(i) % p.core_columns * cell, cell - 1,
                  host.cores[i]);
    if (shown < cores) {
        double sum = 0, busiest = 0;
        for (unsigned i = shown; i < cores; i++) {
            sum += host.cores[i].busy();
            busiest = std::max(busiest, host.cores[i].busy());
        }
        c.put(y + static_cast<int>(shown) / p.core_columns, static_cast<int>(shown) % p.core_columns * cell,
              printed("+%u more cores: avg %.1f%%, max %.1f%%", cores - shown, sum / (cores - shown) * 100.0,
                     busiest * 100.0));
    }
    // The next free row, even where the last row of cores is only partly filled.
    return y + p.core_rows;
}

void draw_title(canvas &c, const host_figures &host, const view_state &view) {
    char name[256] = "?";
    // The array is zeroed beyond its initializer and its last byte is withheld from the call, so a
    // name that is cut still ends in a NUL.
    gethostname(name, sizeof name - 1);
    char clock[16] = "";
    const time_t now = static_cast<time_t>(host.timestamp);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // The fill must come first: it blanks the row and would erase the text.
    c.fill(0, style::title);
    c.put(0, 0, printed(" corvane top  %s  %s  up %s  every %gs", name, clock,
                       duration(static_cast<uint64_t>(host.uptime_seconds)).c_str(), view.interval),
          style::title);
    if (!view.batch && c.width() > 70) c.put(0, c.width() - 18, "h: help  q: quit ", style::title);
}

void draw_cpu_total(canvas &c, int y, const host_figures &host) {
    c.put(y, 0, "CPU", style::label);
    // The bar starts at column 5 and the figures one blank after it. On 80 columns the bar is 50
    // wide and the figures start at 56, with 24 columns left. On a narrow screen the bar stays at
    // 10 and put cuts the figures.
    const int bar = std::max(10, c.width() - 30);
    segment s[6];
    const int n = mode_segments(host.total, s);
    draw_bar(c, y, 5, bar, s, n);
    std::string modes = printed("%5.1f%%  %zu cores", std::min(100.0, host.total.busy() * 100.0),
                               host.cores.size());
    c.put(y, 6 + bar, modes);
}

void draw_memory(canvas &c, int y, const host_figures &host) {
    const memory_split &m = host.memory;
    c.put(y, 0, "Mem", style::label);
    // On 80 columns the bar is 24 wide and the text has the 50 columns from 30 on, just enough
    // when each of its five sizes takes five characters, such as 99.9G. The buf part appears only
    // with have_memory.
    const int bar = std::max(10, c.width() - 56);
    const double total = m.total;
    const segment s[] = {{total > 0 ? m.used / total : 0, style::memory_used, '|'},
                         {total > 0 ? m.buffers / total : 0, style::memory_buffers, '#'},
                         {total > 0 ? m.cache / total : 0, style::memory_cache, '.'}};
    draw_bar(c, y, 5, bar, s, 3);
    std::string text = "used " + human_bytes(m.used);
    if (host.have_memory) text += " buf " + human_bytes(m.buffers);
    text += " cache " + human_bytes(m.cache) + " avail " + human_bytes(m.available) + "/" + human_bytes(total);
    c.put(y, 6 + bar, text);
}

void draw_swap(canvas &c, int y, const host_figures &host) {
    c.put(y, 0, "Swp", style::label);
    if (!host.have_swap) {
        c.put(y, 5, "not available", style::dim);
        return;
    }
    const double total = static_cast<double>(host.swap_total);
    // Free swap is capped at the total, so figures that disagree give 0 used and not a negative
    // amount. A total of 0 draws an empty bar and "none", which differs from swap figures that
    // could not be had.
    const double used = total - static_cast<double>(std::min(host.swap_free, host.swap_total));
    const int bar = std::max(10, c.width() - 56);
    const segment s[] = {{total > 0 ? used / total : 0, style::swap_used, '|'}};
    draw_bar(c, y, 5, bar, s, 1);
    c.put(y, 6 + bar, total > 0 ? "used " + human_bytes(used) + "/" + human_bytes(total) : std::string("none"));
}

void draw_tasks(canvas &c, int y, const host_figures &host) {
    int x = c.put(y, 0, "Tasks", style::label) + 1;
    if (host.have_processes) {
        const corvane_ext_processes &p = host.processes;
        // The sleep figure also takes in the disk_sleep and idle counts, so these tasks are not
        // missing from the line.
        x += c.put(y, x,
                   printed("%llu: %llu run, %llu sleep, %llu zombie, %llu thr",
                          static_cast<unsigned long long>(p.processes), static_cast<unsigned long long>(p.running),
                          static_cast<unsigned long long>(p.sleeping) + p.disk_sleep + p.idle,
                          static_cast<unsigned long long>(p.zombie), static_cast<unsigned long long>(p.threads)));
    } else if (host.have_five) {
        // This source is used for the process and thread totals only, without the split by state.
        x += c.put(y, x,
                   printed("%u, %u thr", host.five.system.process_count, host.five.system.thread_count));
    } else {
        x += c.put(y, x, "not available", style::dim);
    }
    x += c.put(y, x, "   ");
    x += c.put(y, x, "Load", style::label) + 1;
    if (host.have_load && (host.load.present & CORVANE_EXT_LOAD_AVERAGES) != 0)
        c.put(y, x, printed("%.2f %.2f %.2f", host.load.load1, host.load.load5, host.load.load15));
    else
        c.put(y, x, "not available", style::dim);
}

void draw_pressure(canvas &c, int y, const host_figures &host) {
    int x = c.put(y, 0, "PSI", style::label) + 2;
    if (!host.pressure_supported) {
        c.put(y, x, "not available", style::dim);
        return;
    }
    x += c.put(y, x, "some 10s:");
    static const char *const names[3] = {"cpu", "memory", "io"};
    for (int i = 0; i < 3; i++) {
        x += c.put(y, x, std::string(" ") + names[i] + " ");
        // A resource without a figure reads "n/a" by itself, and the others keep theirs.
        x += host.have_pressure[i] ? c.put(y, x, printed("%.2f%%", host.pressure[i]))
                                   : c.put(y, x, "n/a", style::dim);
    }
}

// "NAME rx 1.2K/s tx 3B/s" per device while they fit, then "+N more".
void draw_devices(canvas &c, int y, int x, const std::vector<device_rates> &devices, const char *in,
                  const char *out) {
    for (size_t i = 0; i < devices.size(); i++) {
        const device_rates &d = devices[i];
        const std::string text = d.name + " " + in + " " + human_bytes(d.in) + "/s " + out + " " +
                                 human_bytes(d.out) + "/s" + (d.down ? " down" : "");
        const std::string more = printed("+%zu more", devices.size() - i);
        int used = 0;
        // Called only for the column count: a device name may hold characters whose bytes and
        // columns differ. The limit of 1 << 20 is far beyond any row, so nothing is cut here.
        fit_text(text, 1 << 20, used);
        // A device is drawn only if "+N more" would still fit after it, so the note has room when
        // the next one does not. N includes the device at hand: with three devices and room for
        // one, the note is "+2 more". The last device needs no note after it and is drawn
        // regardless, cut by put at the edge.
        if (x + used + 2 + static_cast<int>(more.size()) > c.width() && i + 1 < devices.size()) {
            c.put(y, x, more, style::dim);
            return;
        }
        x += c.put(y, x, text, d.down ? style::warning : style::plain) + 2;
    }
}

void draw_disk(canvas &c, int y, const host_figures &host) {
    const int x = c.put(y, 0, "Disk", style::label) + 1;
    if (host.disks.empty()) {
        c.put(y, x, "no block devices", style::dim);
        return;
    }
    draw_devices(c, y, x, host.disks, host.have_device_disks ? "r" : "read", host.have_device_disks ? "w" : "write");
}

void draw_network(canvas &c, int y, const host_figures &host) {
    // Without devices the row holds just its label.
    draw_devices(c, y, c.put(y, 0, "Net", style::label) + 2, host.nets, "rx", "tx");
}

// The columns that fit: the command keeps room for 12 columns, and the
// others give way lowest `keep` first.
std::vector<column> fitting_columns(int width) {
    // The result keeps the order of column_table, since columns are only marked as dropped and
    // then collected in one pass.
    std::vector<column> shown;
    bool keep[column_count];
    for (int i = 0; i < column_count; i++) keep[i] = true;
    auto needed = [&] {
        int sum = 12;
        for (int i = 0; i < column_count; i++)
            if (keep[i] && column_table[i].id != column::command) sum += column_table[i].width + 1;
        return sum;
    };
    // Columns of the same rank go together, and the width is added up again before the next rank.
    // Those with a keep of 10 or more stay, as does the command, even if the row is then wider
    // than the screen.
    for (int rank = 0; rank < 10 && needed() > width; rank++)
        for (int i = 0; i < column_count; i++)
            if (column_table[i].keep == rank && column_table[i].id != column::command) keep[i] = false;
    for (int i = 0; i < column_count; i++)
        if (keep[i]) shown.push_back(column_table[i].id);
    return shown;
}

// The text of a cell, in buffer (k_number_room bytes at least) or the
// process's own.
std::string_view cell_text(const process &p, column c, char *buffer, std::string &scratch) {
    // The view returned may point into buffer, scratch or the process, so it must be used before
    // the next call with the same buffers.
    switch (c) {
    case column::pid: return {buffer, put_decimal(p.pid, buffer)};
    case column::user: {
        const std::string_view user = p.user;
        // Names of up to 9 bytes are shown whole; longer ones keep 8 and a plus sign, so
        // "postgresql" reads "postgres+".
        if (user.size() <= 9) return user;
        memcpy(buffer, user.data(), 8);
        buffer[8] = '+';
        return {buffer, 9};
    }
    case column::state: buffer[0] = p.state; return {buffer, 1};
    case column::nice: return {buffer, put_signed(p.nice, buffer)};
    // At 999.95 one decimal would give 1000.0, so the decimal goes and the text gets shorter:
    // 1234.6 shows as 1235.
    case column::cpu: return {buffer, put_fixed(p.cpu_percent, p.cpu_percent < 999.95 ? 1 : 0, buffer)};
    case column::memory: return {buffer, put_fixed(p.mem_percent, 1, buffer)};
    case column::resident: return {buffer, put_bytes(static_cast<double>(p.resident_bytes), buffer)};
    case column::threads: return {buffer, put_decimal(p.threads, buffer)};
    case column::time: return {buffer, put_cpu_time(p.cpu_seconds, buffer)};
    case column::command: return command_text(p, scratch);
    }
    return {};
}

// A row of the list: each column in its width, a blank between.
void draw_row(canvas &c, int y, const std::vector<column> &shown, const process *p, const process_table &table,
              style s, std::string &scratch) {
    int x = 0;
    // Colours the row to its right edge, including the gaps between columns that no cell writes
    // to.
    if (s != style::plain) c.fill(y, s);
    char buffer[k_number_room];
    for (const column id : shown) {
        const column_info &info = info_of(id);
        std::string_view text;
        // A null process asks for the heading, with the sort column marked v for descending or ^
        // for ascending.
        if (p == nullptr) {
            scratch.assign(info.heading);
            if (id == table.sort_column()) scratch += table.descending() ? "v" : "^";
            text = scratch;
        } else {
            text = cell_text(*p, id, buffer, scratch);
        }
        // The command takes the rest of the row and is cut only by the canvas, so a column placed
        // after it in the table would not be drawn.
        if (id == column::command) {
            c.put(y, x, text, s);
            break;
        }
        if (printable_ascii(text)) {
            const int used = static_cast<int>(std::min(text.size(), static_cast<size_t>(info.width)));
            // Right-aligned text is moved by the columns it leaves free: 3 columns of text in a
            // width of 7 start 4 further on.
            c.put(y, x + (info.right ? info.width - used : 0), text.substr(0, static_cast<size_t>(used)), s);
        } else {
            int used = 0;
            const std::string fitted = fit_text(text, info.width, used);
            c.put(y, x + (info.right ? info.width - used : 0), fitted, s);
        }
        x += info.width + 1;
    }
}

void draw_footer(canvas &c, int y, const process_table &table, const view_state &view) {
    c.fill(y, style::plain);
    // The footer has one row, so what it shows is ranked: a filter being typed, then a message,
    // then the keys with any filter in force.
    if (view.filtering) {
        const int x = c.put(y, 0, "Filter: ", style::label);
        c.put(y, x, table.filter() + "_   (Enter keeps it, Esc clears it)");
        return;
    }
    if (!view.message.empty()) {
        c.put(y, 0, view.message, style::warning);
        return;
    }
    static const char *const keys[][2] = {{"h", "Help"}, {"/", "Filter"}, {"P", "CPU"},  {"M", "Mem"},
                                          {"T", "Time"}, {"N", "PID"},    {"<>", "Sort"}, {"q", "Quit"}};
    int x = 0;
    for (const auto &k : keys) {
        x += c.put(y, x, k[0], style::label);
        x += c.put(y, x, std::string(" ") + k[1] + "  ");
    }
    if (!table.filter().empty()) c.put(y, x, "filter: " + table.filter(), style::warning);
}

} // namespace

std::string human_bytes(double bytes) {
    // Values far beyond the last unit print all their digits. Even the largest double, divided
    // down to E, has about 291 of them, so this buffer is larger than k_number_room.
    char text[512];
    return {text, put_bytes(bytes, text, sizeof text)};
}

std::string cpu_time(double seconds) {
    char text[k_number_room];
    return {text, put_cpu_time(seconds, text)};
}

std::string duration(uint64_t seconds) {
    // 273906 seconds are 3 days and 14706 seconds, which gives "3d 04:05:06". Under a day the
    // prefix is left out.
    const uint64_t days = seconds / 86400;
    const std::string clock = printed("%02u:%02u:%02u", static_cast<unsigned>(seconds % 86400 / 3600),
                                     static_cast<unsigned>(seconds % 3600 / 60), static_cast<unsigned>(seconds % 60));
    return days > 0 ? printed("%llud ", static_cast<unsigned long long>(days)) + clock : clock;
}

// Runs the same plan as draw_screen, so paging agrees with what is drawn as long as both get the
// same host, canvas and view. In batch it is 0, because all rows are listed.
int list_rows(const host_figures &host, const canvas &c, const view_state &view) {
    return make_plan(host, c, view).list_rows;
}

void draw_screen(canvas &c, const host_figures &host, const process_table &table, const view_state &view) {
    if (c.height() <= 0 || c.width() <= 0) return;
    const plan p = make_plan(host, c, view);
    draw_title(c, host, view);
    int y = 1;
    if (p.cpu) draw_cpu_total(c, y++, host);
    // With no core rows this returns y unchanged. The calls around it must keep to the lines
    // make_plan counted, each taking one row.
    y = draw_cores(c, y, host, p);
    if (p.memory) draw_memory(c, y++, host);
    if (p.swap) draw_swap(c, y++, host);
    if (p.tasks) draw_tasks(c, y++, host);
    if (p.pressure) draw_pressure(c, y++, host);
    if (p.container) c.put(y++, 0, host.container, style::label);
    if (p.disk) draw_disk(c, y++, host);
    if (p.network) draw_network(c, y++, host);

    const std::vector<column> shown = fitting_columns(c.width());
    // A canvas one row high has list_top = 1, past its end, so only the title is drawn.
    if (p.list_top < c.height() - (p.footer ? 1 : 0)) {
        std::string scratch;
        draw_row(c, p.list_top, shown, nullptr, table, style::heading, scratch);
        const auto &order = table.shown();
        // order holds indexes into table.rows(), already filtered and sorted. Batch goes through
        // all of it from the start; otherwise the window begins at table.first(). The loop's
        // second test stops at the end of a list shorter than the window.
        const size_t rows = view.batch ? order.size() : static_cast<size_t>(p.list_rows);
        const size_t first = view.batch ? 0 : table.first();
        for (size_t i = 0; i < rows && first + i < order.size(); i++) {
            const bool selected = !view.batch && first + i == table.selected();
            draw_row(c, p.list_top + 1 + static_cast<int>(i), shown, &table.rows()[order[first + i]], table,
                     selected ? style::selected : style::plain, scratch);
        }
    }
    if (p.footer) draw_footer(c, c.height() - 1, table, view);
}

void draw_help(canvas &c) {
    static const char *const lines[] = {
        "corvane top: keys",
        "",
        "  P  sort by CPU%          M  sort by memory (MEM%, RES)",
        "  T  sort by CPU time      N  sort by PID",
        "  <  >  the sort column one to the left or right",
        "  I  invert the order",
        "  /  filter by a part of the command (Enter keeps it, Esc clears it)",
        "  Up Down PgUp PgDn Home End  move the selection; it stays on its process",
        "  h  ?  F1  this help      q  Ctrl-C  quit",
        "",
        "CPU bars: user green |, nice blue +, system red #, interrupts yellow !,",
        "steal cyan ~, I/O wait grey . (characters without colours: NO_COLOR).",
        "Memory: used green |, buffers blue #, cache yellow .",
        "Modes and figures the libraries do not give this host read \"not available\".",
        "",
        "Any key returns to the list.",
    };
    c.fill(0, style::title);
    int y = 0;
    // Lines beyond the bottom of a low terminal are dropped by put.
    for (const char *line : lines) {
        c.put(y, 0, line, y == 0 ? style::title : style::plain);
        y++;
    }
}

} // namespace corvane::tool::top
