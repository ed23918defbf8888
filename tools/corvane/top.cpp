// `corvane top`: a full-screen live view of the host, redrawn every interval
// and on resize, with ncurses.
#include "commands.h"
#include "metrics_text.h"

#include <corvane.h>
#include <curses.h>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

namespace corvane::tool {

const char top_usage[] =
    "  -i, --interval S      seconds between refreshes, 0.01 to 86400, fractions\n"
    "                        allowed (default 1)   corvane top --interval 2\n"
    "                        Keys: q quits; Ctrl-C too.\n";

namespace {

// The terminal's modes before the view, for the last words of a stop that
// could not wait for a blocked redraw (the terminal stopped by Ctrl-S).
termios s_terminal_modes{};
bool s_have_terminal_modes = false;

void restore_terminal_modes() {
    if (s_have_terminal_modes) tcsetattr(STDOUT_FILENO, TCSANOW, &s_terminal_modes);
}

enum colour { plain = 0, low_load, mid_load, high_load, cache_colour, heading };

// Ends ncurses mode on every way out of the view.
struct screen_session {
    SCREEN *screen;
    explicit screen_session(SCREEN *s) : screen(s) {}
    screen_session(const screen_session &) = delete;
    screen_session &operator=(const screen_session &) = delete;
    ~screen_session() {
        endwin();
        delscreen(screen);
    }
};

short load_colour(double percent) {
    if (percent >= 80.0) return high_load;
    if (percent >= 50.0) return mid_load;
    return low_load;
}

// Writes a formatted text at (y, x), cut at the right edge instead of
// wrapping onto the next row.
void put(int y, int x, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void put(int y, int x, const char *fmt, ...) {
    if (y < 0 || y >= LINES || x >= COLS) return;
    char text[512]; // wider than any terminal row we draw
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    mvaddnstr(y, x, text, COLS - x);
}

void put_coloured(int y, int x, short pair, const char *text) {
    if (pair != plain) attron(COLOR_PAIR(pair));
    put(y, x, "%s", text);
    if (pair != plain) attroff(COLOR_PAIR(pair));
}

// A name from the records as the terminal can show it, `width` columns at
// most: bytes that are not UTF-8 become U+FFFD, control characters '?'.
void put_name(int y, int x, const char *name, std::size_t max_len, int width) {
    if (y < 0 || y >= LINES || x >= COLS || width <= 0) return;
    width = std::min(width, COLS - x);
    std::string text;
    append_utf8(text, name, max_len);
    std::mbstate_t state{};
    const char *p = text.data();
    const char *end = p + text.size();
    int used = 0;
    move(y, x);
    while (p < end && used < width) {
        wchar_t wc;
        const std::size_t n = mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
        if (n == 0 || n > static_cast<std::size_t>(end - p)) { // not in this locale
            state = {};
            p++;
            if ((static_cast<unsigned char>(p[-1]) & 0xC0) != 0x80) { // one '?' a character
                addch('?');
                used++;
            }
            continue;
        }
        p += n;
        int w = wcwidth(wc);
        if (w < 0) {
            wc = L'?';
            w = 1;
        }
        if (used + w > width) break;
        addnwstr(&wc, 1);
        used += w;
    }
}

// "[|||||     ]" in `width` columns, filled to `fraction` (0..1).
void put_bar(int y, int x, int width, double fraction, short pair) {
    if (width < 3) return;
    const int inner = width - 2;
    const int filled = std::clamp(static_cast<int>(std::lround(fraction * inner)), 0, inner);
    std::string bar(static_cast<std::size_t>(filled), '|');
    put(y, x, "[");
    put_coloured(y, x + 1, pair, bar.c_str());
    put(y, x + 1 + filled, "%*s]", inner - filled, "");
}

// Bytes with a binary unit: "512B", "15.0K", "3.2G".
std::string human(double bytes) {
    const char *units[] = {"B", "K", "M", "G", "T", "P", "E"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 6) {
        bytes /= 1024.0;
        unit++;
    }
    char text[32];
    snprintf(text, sizeof text, unit == 0 ? "%.0f%s" : "%.1f%s", bytes, units[unit]);
    return text;
}

std::string duration(uint64_t seconds) {
    char text[48];
    const uint64_t days = seconds / 86400;
    if (days > 0)
        snprintf(text, sizeof text, "%llud %02u:%02u:%02u", static_cast<unsigned long long>(days),
                 static_cast<unsigned>(seconds % 86400 / 3600),
                 static_cast<unsigned>(seconds % 3600 / 60), static_cast<unsigned>(seconds % 60));
    else
        snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                 static_cast<unsigned>(seconds % 3600 / 60), static_cast<unsigned>(seconds % 60));
    return text;
}

constexpr int core_cell_width = 40; // "127 [bar] 100.0%" at a legible bar length

// Rows for each part of the view once the fixed rows are placed.
struct layout {
    int core_columns, core_rows, net_rows, mount_rows;
};

layout plan(int lines, int columns, unsigned cores, int nets, int mounts) {
    layout l{};
    l.core_columns = std::max(1, columns / core_cell_width);
    int left = lines - 4; // title, total CPU, memory, system
    const int cores_needed = static_cast<int>((cores + static_cast<unsigned>(l.core_columns) - 1) /
                                              static_cast<unsigned>(l.core_columns));
    const int net_needed = nets > 0 ? nets + 1 : 0; // a heading and a row each
    const int mount_needed = mounts > 0 ? mounts + 1 : 0;
    // The cores first, keeping a heading and one row for each list below.
    l.core_rows = std::clamp(left - std::min(net_needed, 2) - std::min(mount_needed, 2), 0,
                             cores_needed);
    if (l.core_rows == 0 && cores_needed > 0 && left > 0) l.core_rows = 1;
    left -= l.core_rows;
    if (net_needed + mount_needed <= left) {
        l.net_rows = net_needed;
        l.mount_rows = mount_needed;
    } else {
        l.net_rows = std::clamp(std::max(left / 2, left - mount_needed), 0, net_needed);
        l.mount_rows = std::clamp(left - l.net_rows, 0, mount_needed);
    }
    if (l.net_rows < 2) l.net_rows = 0; // a heading alone says nothing
    if (l.mount_rows < 2) l.mount_rows = 0;
    return l;
}

void draw_core(int y, int x, int width, unsigned index, const corvane_core_info &core) {
    put(y, x, "%3u", index);
    // "%3u [bar] %5.1f%%": the bar takes what the number and figure leave.
    put_bar(y, x + 4, width - 11, core.usage_percent / 100.0, load_colour(core.usage_percent));
    put(y, x + width - 6, "%5.1f%%", core.usage_percent);
}

int draw_cores(int y, const sample &s, const layout &l) {
    const unsigned cores = std::min<unsigned>(s.cpu.core_count, CORVANE_MAX_CORES);
    const int cell = COLS / l.core_columns;
    const unsigned slots = static_cast<unsigned>(l.core_rows * l.core_columns);
    if (slots == 0) return y; // a terminal too low for any core row
    // When not all fit, the last slot sums up the rest.
    const unsigned shown = cores <= slots ? cores : slots - 1;
    for (unsigned i = 0; i < shown; i++)
        draw_core(y + static_cast<int>(i) / l.core_columns,
                  static_cast<int>(i) % l.core_columns * cell, cell - 1, i, s.cpu.cores[i]);
    if (shown < cores) {
        double sum = 0, busiest = 0;
        for (unsigned i = shown; i < cores; i++) {
            sum += s.cpu.cores[i].usage_percent;
            busiest = std::max(busiest, s.cpu.cores[i].usage_percent);
        }
        put(y + static_cast<int>(shown) / l.core_columns,
            static_cast<int>(shown) % l.core_columns * cell,
            "+%u more cores: avg %.1f%%, max %.1f%%", cores - shown, sum / (cores - shown),
            busiest);
    }
    return y + l.core_rows;
}

int draw_memory(int y, const corvane_mem_info &m) {
    const double total = static_cast<double>(m.total_physical_bytes);
    const double available = static_cast<double>(std::min(m.available_physical_bytes,
                                                           m.total_physical_bytes));
    const double used = total - available;
    const double cache = std::min(static_cast<double>(m.cache_bytes), available);
    put(y, 0, "Mem");
    const int bar = std::max(10, COLS - 52);
    put_bar(y, 5, bar, total > 0 ? used / total : 0, load_colour(m.memory_load_percent));
    if (total > 0 && cache > 0) { // cache drawn after the used part, inside the bar
        const int inner = bar - 2;
        const int from = std::clamp(static_cast<int>(std::lround(used / total * inner)), 0, inner);
        const int to = std::clamp(static_cast<int>(std::lround((used + cache) / total * inner)), 0, inner);
        put_coloured(y, 6 + from, cache_colour, std::string(static_cast<std::size_t>(to - from), '.').c_str());
    }
    put(y, 6 + bar, "used %s cache %s avail %s/%s", human(used).c_str(), human(cache).c_str(),
        human(available).c_str(), human(total).c_str());
    return y + 1;
}

int draw_network(int y, const sample &s, int rows) {
    if (rows == 0) return y;
    attron(COLOR_PAIR(heading) | A_BOLD);
    put(y, 0, "%-20s %14s %14s  %s", "Interface", "receive", "transmit", "link");
    attroff(COLOR_PAIR(heading) | A_BOLD);
    const int nets = std::clamp(s.net_count, 0, CORVANE_MAX_NETS);
    const int shown = nets <= rows - 1 ? nets : rows - 2;
    for (int i = 0; i < shown; i++) {
        const corvane_net_info &n = s.nets[i];
        const int row = y + 1 + i;
        put_name(row, 0, n.name, sizeof n.name, 20);
        put(row, 21, "%12s/s %12s/s  ", human(static_cast<double>(n.bytes_recv_sec)).c_str(),
            human(static_cast<double>(n.bytes_sent_sec)).c_str());
        put_coloured(row, 53, n.is_up ? low_load : high_load, n.is_up ? "up" : "down");
    }
    if (shown < nets) put(y + rows - 1, 0, shown > 0 ? "+%d more interfaces" : "%d interfaces", nets - shown);
    return y + rows;
}

int draw_mounts(int y, const sample &s, int rows) {
    if (rows == 0) return y;
    attron(COLOR_PAIR(heading) | A_BOLD);
    put(y, 0, "%-20s %s", "Mount", "space used");
    attroff(COLOR_PAIR(heading) | A_BOLD);
    const int mounts = std::clamp(s.disk_count, 0, CORVANE_MAX_DISKS);
    const int shown = mounts <= rows - 1 ? mounts : rows - 2;
    const int bar = std::max(10, COLS - 48);
    for (int i = 0; i < shown; i++) {
        const corvane_disk_info &d = s.disks[i];
        const int row = y + 1 + i;
        const double total = static_cast<double>(d.total_bytes);
        const double used = total - static_cast<double>(std::min(d.free_bytes, d.total_bytes));
        const double percent = total > 0 ? used / total * 100.0 : 0.0;
        put_name(row, 0, d.name, sizeof d.name, 20);
        put_bar(row, 21, bar, percent / 100.0, load_colour(percent));
        put(row, 22 + bar, "%8s/%-8s %3.0f%%", human(used).c_str(), human(total).c_str(), percent);
    }
    if (shown < mounts) put(y + rows - 1, 0, shown > 0 ? "+%d more mounts" : "%d mounts", mounts - shown);
    return y + rows;
}

void draw(const sample &s, double interval) {
    erase();
    const unsigned cores = std::min<unsigned>(s.cpu.core_count, CORVANE_MAX_CORES);
    const layout l = plan(LINES, COLS, cores, std::clamp(s.net_count, 0, CORVANE_MAX_NETS),
                          std::clamp(s.disk_count, 0, CORVANE_MAX_DISKS));
    char host[64] = "?"; // HOST_NAME_MAX is 64
    gethostname(host, sizeof host - 1);
    char clock[16] = "";
    const time_t now = s.timestamp;
    tm local{};
    if (localtime_r(&now, &local) != nullptr) strftime(clock, sizeof clock, "%H:%M:%S", &local);
    attron(A_REVERSE);
    mvhline(0, 0, static_cast<chtype>(' ') | A_REVERSE, COLS); // the bar across any width
    put(0, 0, " corvane top  %s  %s  every %gs", host, clock, interval);
    if (COLS > 60) put(0, COLS - 9, "q: quit ");
    attroff(A_REVERSE);

    put(1, 0, "CPU");
    const int bar = std::max(10, COLS - 30);
    put_bar(1, 5, bar, s.cpu.total_usage_percent / 100.0, load_colour(s.cpu.total_usage_percent));
    put(1, 6 + bar, "%5.1f%%  %u cores", s.cpu.total_usage_percent, s.cpu.core_count);

    int y = draw_cores(2, s, l);
    y = draw_memory(y, s.memory);
    y = draw_network(y, s, l.net_rows);
    draw_mounts(y, s, l.mount_rows);

    const corvane_sys_info &sys = s.system;
    put(LINES - 1, 0, "up %s  procs %u  threads %u  handles %u  ctxsw %llu/s",
        duration(sys.uptime_seconds).c_str(), sys.process_count, sys.thread_count,
        sys.handle_count, static_cast<unsigned long long>(sys.context_switches_sec));
    refresh();
}

double seconds_between(const timespec &from, const timespec &to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

int parse_options(int argc, char **argv, double &interval) {
    static const option long_options[] = {
        {"interval", required_argument, nullptr, 'i'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":i:hV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'i':
            if (!parse_interval(optarg, interval))
                return usage_error("--interval: '%s' is not a number of seconds from 0.01 to 86400",
                                   optarg);
            break;
        case 'h': print_help(); return exit_ok;
        case 'V': print_version(); return exit_ok;
        default: return bad_option(c, argv);
        }
    }
    if (optind < argc) return usage_error("unexpected argument '%s'", argv[optind]);
    return -1; // go on
}

int run_view(double interval) {
    s_have_terminal_modes = tcgetattr(STDOUT_FILENO, &s_terminal_modes) == 0;
    SCREEN *screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        const char *term = getenv("TERM");
        fprintf(stderr, "corvane top: cannot drive terminal type '%s'\n", term ? term : "");
        return exit_usage;
    }
    screen_session session(screen);
    cbreak();
    noecho();
    curs_set(0);
    keypad(stdscr, TRUE);
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(low_load, COLOR_GREEN, -1);
        init_pair(mid_load, COLOR_YELLOW, -1);
        init_pair(high_load, COLOR_RED, -1);
        init_pair(cache_colour, COLOR_CYAN, -1);
        init_pair(heading, COLOR_CYAN, -1);
    }
    // After newterm, so these replace the handlers ncurses set up.
    if (!install_stop_handlers(restore_terminal_modes)) {
        endwin();
        fprintf(stderr, "corvane top: cannot handle stop signals: %s\n", strerror(errno));
        return exit_failure;
    }

    sample s{};
    bool quit = false;
    for (bool first = true; !quit && !stop_requested(); first = false) {
        // The first frame shows what corvane_init sampled.
        if ((!first && corvane_collect() != 0) || copy_sample(s) != 0) {
            endwin();
            fprintf(stderr, "corvane top: sampling failed: %s\n", corvane_last_error());
            return exit_failure;
        }
        draw(s, interval);
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (now = start; !quit && !stop_requested() && seconds_between(start, now) < interval;
             clock_gettime(CLOCK_MONOTONIC, &now)) {
            // Short waits, so a stop signal is seen even if getch resumes.
            const double left = interval - seconds_between(start, now);
            timeout(std::clamp(static_cast<int>(left * 1000.0) + 1, 1, 100));
            const int key = getch();
            if (key == 'q' || key == 'Q' || key == 3) quit = true;
            else if (key == KEY_RESIZE) draw(s, interval);
        }
    }
    return exit_ok;
}

} // namespace

int run_top(int argc, char **argv) {
    double interval = 1.0;
    if (const int status = parse_options(argc, argv, interval); status >= 0) return status;
    if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) {
        fprintf(stderr, "corvane top: needs a terminal; 'corvane snapshot' prints samples as text\n");
        return exit_usage;
    }
    setlocale(LC_ALL, "");
    if (corvane_init() != 0) {
        fprintf(stderr, "corvane top: cannot start sampling: %s\n", corvane_last_error());
        return exit_failure;
    }
    const int status = run_view(interval);
    corvane_cleanup();
    return status;
}

} // namespace corvane::tool
