// `corvane top`: a live view of the host and its processes in the terminal
// (ncurses), redrawn every interval, on a key and on resize; or, with
// --batch, one plain screen per interval on standard output, as `top -b`.
#include "commands.h"
#include "container_line.h"
#include "metrics_text.h"
#include "top_model.h"
#include "top_screen.h"

#include <corvane.h>
#include <corvane_ext.h>
#include <curses.h>
#include <term.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::tool {

const char top_usage[] =
    "  -i, -d, --interval S  seconds between refreshes, 0.01 to 86400, fractions\n"
    "                        allowed (default 1)   corvane top --interval 2\n"
    "  -b, --batch           plain text on standard output, one screen per refresh\n"
    "                        with every process, as top -b   corvane top -b -n 1\n"
    "  -n, --iterations N    with --batch: stop after N screens (default: until stopped)\n"
    "  -o, --sort KEY        the sort column: cpu (default), mem, time, pid\n"
    "                        Keys: P M T N sort, < > the sort column, / filter,\n"
    "                        arrows PgUp PgDn Home End select, h ? F1 help, q quits.\n"
    "                        NO_COLOR turns colours off; TERM=dumb gives plain screens.\n";

namespace {

using top::column;

// The terminal's modes before the view, for the last words of a stop that
// could not wait for a blocked redraw (the terminal stopped by Ctrl-S).
termios s_terminal_modes{};
bool s_have_terminal_modes = false;

void restore_terminal_modes() {
    if (s_have_terminal_modes) tcsetattr(STDOUT_FILENO, TCSANOW, &s_terminal_modes);
}

struct options {
    double interval = 1.0;
    bool batch = false;
    unsigned long iterations = 0; // 0: until stopped
    column sort = column::cpu;
};

double seconds_between(const timespec &from, const timespec &to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

double monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Both libraries, sampled together once per refresh.
class sources {
public:
    sources() = default;
    sources(const sources &) = delete;
    sources &operator=(const sources &) = delete;
    ~sources() {
        corvane_ext_close(ext_);
        if (started_) corvane_cleanup();
    }

    // Starts sampling; false with a message on failure.
    bool start(std::string &error) {
        corvane_ext_options options{};
        options.size = sizeof options;
        options.families =
            CORVANE_EXT_LOAD | CORVANE_EXT_CPU | CORVANE_EXT_MEMORY | CORVANE_EXT_PRESSURE | CORVANE_EXT_DISKS |
            CORVANE_EXT_NET | CORVANE_EXT_CGROUP | CORVANE_EXT_PROCESSES;
        // RES and VIRT come from stat: statm would say the same again.
        options.processes = CORVANE_EXT_PROCESSES_WITHOUT_STATM;
        options.kept_descriptors = kept_descriptor_budget();
        if (const int rc = corvane_ext_open(&options, &ext_); rc != 0) {
            error = std::string("cannot open the companion library: ") + strerror(-rc);
            return false;
        }
        if (const int rc = corvane_ext_sample(ext_); rc != 0) {
            error = std::string("sampling failed: ") + corvane_ext_error(ext_);
            return false;
        }
        read_cpu(previous_cores_, previous_total_);
        last_ = monotonic_now();
        return true;
    }

    // One refresh into host and the table, which keeps its sort, filter and
    // selection; false with a message on failure.
    bool refresh(top::host_figures &host, top::process_table &table, std::string &error) {
        if (const int rc = corvane_ext_sample(ext_); rc != 0) {
            error = std::string("sampling failed: ") + corvane_ext_error(ext_);
            return false;
        }
        if (!read_five(host, error)) return false;
        host.timestamp = time(nullptr);
        host.uptime_seconds = uptime_seconds(host);
        const double now = monotonic_now();
        // Every CPU mode from the cpu family; the five records' where it
        // could not be read.
        const bool have_cores = read_cpu(cores_, total_) && !previous_cores_.empty();
        if (have_cores) {
            top::core_modes(previous_cores_, cores_, host.cores);
            host.total = top::modes_between(previous_total_, total_);
        } else if (host.have_five && have_previous_five_) {
            top::core_modes(previous_.cpu, host.five.cpu, host.cores, host.total);
        } else {
            host.cores.clear();
            host.total = top::cpu_modes{};
        }
        std::swap(previous_cores_, cores_);
        previous_total_ = total_;
        if (host.have_five) previous_ = host.five;
        have_previous_five_ = host.have_five;
        read_memory(host);
        read_pressure(host);
        read_devices(host, now - last_);
        read_container(host);
        host.have_load = corvane_ext_get_load(ext_, &host.load, sizeof host.load) == 0;
        host.have_processes = corvane_ext_get_processes(ext_, &host.processes, sizeof host.processes) == 0;
        // The rows point into the handle's sample: the table takes them now.
        table.update(ext_, now - last_, static_cast<uint64_t>(host.memory.total), users_);
        last_ = now;
        table.arrange();
        return true;
    }

private:
    // Room for a kept /proc/PID/stat per process: the soft limit of open
    // files raised to the hard one (at most 1 << 20), of which all but 256
    // (for everything else top opens) may be kept. Nothing in top waits on
    // descriptors with select(), so high numbers do no harm.
    static uint64_t kept_descriptor_budget() {
        constexpr rlim_t k_most = rlim_t{1} << 20;
        constexpr rlim_t k_room = 256;
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
        const rlim_t wanted = std::min(files.rlim_max, k_most);
        if (files.rlim_cur < wanted) {
            rlimit raised = files;
            raised.rlim_cur = wanted;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
        }
        return files.rlim_cur > k_room ? static_cast<uint64_t>(files.rlim_cur - k_room) : 0;
    }

    // The five records, sampled only where a family they stand in for
    // could not be read; false with a message when they cannot be.
    bool read_five(top::host_figures &host, std::string &error) {
        constexpr corvane_ext_family k_stood_in_for[] = {CORVANE_EXT_FAMILY_CPU, CORVANE_EXT_FAMILY_MEMORY,
                                                         CORVANE_EXT_FAMILY_DISKS, CORVANE_EXT_FAMILY_NET,
                                                         CORVANE_EXT_FAMILY_PROCESSES};
        host.have_five = false;
        const bool needed = std::any_of(std::begin(k_stood_in_for), std::end(k_stood_in_for), [this](auto f) {
            return corvane_ext_family_status(ext_, f) != CORVANE_EXT_READ;
        });
        if (!needed) return true;
        const bool first = !started_;
        if (first && corvane_init() == 0) started_ = true;
        if (!started_ || (!first && corvane_collect() != 0) || copy_sample(host.five) != 0) {
            error = std::string("sampling failed: ") + corvane_last_error();
            return false;
        }
        host.have_five = true;
        return true;
    }

    // Seconds since boot: CLOCK_BOOTTIME, else the five records'.
    static double uptime_seconds(const top::host_figures &host) {
        timespec boot{};
        if (clock_gettime(CLOCK_BOOTTIME, &boot) == 0)
            return static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
        return host.have_five ? static_cast<double>(host.five.system.uptime_seconds) : 0;
    }

    // The cores and total of the cpu family's last sample; false when it
    // was not read.
    bool read_cpu(std::vector<corvane_ext_cpu_times> &cores, corvane_ext_cpu_times &total) const {
        cores.resize(corvane_ext_cpu_core_count(ext_));
        for (size_t i = 0; i < cores.size(); i++)
            if (corvane_ext_get_cpu_core(ext_, i, &cores[i], sizeof cores[i]) != 0) cores.clear();
        if (corvane_ext_get_cpu_total(ext_, &total, sizeof total) != 0) cores.clear();
        return !cores.empty();
    }

    void read_memory(top::host_figures &host) const {
        corvane_ext_memory m{};
        const uint64_t needed = CORVANE_EXT_MEMORY_TOTAL | CORVANE_EXT_MEMORY_FREE | CORVANE_EXT_MEMORY_BUFFERS |
                                CORVANE_EXT_MEMORY_CACHED;
        host.have_memory = corvane_ext_get_memory(ext_, &m, sizeof m) == 0 && (m.present & needed) == needed;
        if (host.have_memory) {
            host.memory = top::split_memory(m);
        } else if (host.have_five) { // the five records: buffers are part of the cache there
            const corvane_mem_info &five = host.five.memory;
            host.memory.total = static_cast<double>(five.total_physical_bytes);
            host.memory.available = static_cast<double>(std::min(five.available_physical_bytes,
                                                                 five.total_physical_bytes));
            host.memory.buffers = 0;
            host.memory.cache = std::min(static_cast<double>(five.cache_bytes), host.memory.available);
            host.memory.used = host.memory.total - host.memory.available;
        } else {
            host.memory = top::memory_split{};
        }
        const uint64_t swap = CORVANE_EXT_MEMORY_SWAP_TOTAL | CORVANE_EXT_MEMORY_SWAP_FREE;
        host.have_swap = (m.present & swap) == swap;
        host.swap_total = m.swap_total;
        host.swap_free = m.swap_free;
    }

    void read_pressure(top::host_figures &host) const {
        host.pressure_supported = corvane_ext_family_status(ext_, CORVANE_EXT_FAMILY_PRESSURE) == CORVANE_EXT_READ;
        const int resources[3] = {CORVANE_EXT_PRESSURE_CPU, CORVANE_EXT_PRESSURE_MEMORY, CORVANE_EXT_PRESSURE_IO};
        for (int i = 0; i < 3; i++) {
            corvane_ext_pressure p{};
            host.have_pressure[i] = corvane_ext_get_pressure(ext_, resources[i], &p, sizeof p) == 0 &&
                                    (p.present & CORVANE_EXT_PRESSURE_SOME) != 0;
            host.pressure[i] = p.some_avg10;
        }
    }

    // Rates per block device (whole disks, not partitions) and per interface
    // from the counters of this refresh and the last; the five records'
    // host-wide disk figures and interface rates where the families were
    // not read. A device first seen this time has no rate yet (0).
    using counters = std::unordered_map<std::string, std::pair<uint64_t, uint64_t>>;

    // Rates of a device from its counters now and in `before`; none (0) for
    // a device first seen now, or a counter that went back.
    static void rates(const counters &before, double elapsed, uint64_t in, uint64_t out, top::device_rates &r) {
        const auto was = before.find(r.name);
        if (was == before.end() || elapsed <= 0) return;
        r.in = in >= was->second.first ? static_cast<double>(in - was->second.first) / elapsed : 0;
        r.out = out >= was->second.second ? static_cast<double>(out - was->second.second) / elapsed : 0;
    }

    void read_devices(top::host_figures &host, double elapsed) {
        read_disks(host, elapsed);
        read_interfaces(host, elapsed);
    }

    // Whole disks used since boot (partitions are in their disk's figures,
    // an idle loop device says nothing), the busiest first; the five
    // records' host-wide figures where the family was not read.
    void read_disks(top::host_figures &host, double elapsed) {
        host.disks.clear();
        counters now;
        host.have_device_disks = corvane_ext_family_status(ext_, CORVANE_EXT_FAMILY_DISKS) == CORVANE_EXT_READ;
        for (size_t i = 0, n = corvane_ext_disk_count(ext_); i < n; i++) {
            corvane_ext_disk d{};
            if (corvane_ext_get_disk_row(ext_, i, &d, sizeof d) != 0 || (d.present & CORVANE_EXT_DISK_IO) == 0 ||
                (d.flags & CORVANE_EXT_DISK_IS_PARTITION) != 0 || d.reads_completed + d.writes_completed == 0)
                continue;
            top::device_rates r;
            r.name = d.name != nullptr ? d.name : "?";
            rates(disks_, elapsed, d.read_bytes, d.written_bytes, r);
            now[r.name] = {d.read_bytes, d.written_bytes};
            host.disks.push_back(std::move(r));
        }
        std::stable_sort(host.disks.begin(), host.disks.end(), [](const top::device_rates &a, const top::device_rates &b) {
            return a.in + a.out > b.in + b.out;
        });
        if (!host.have_device_disks && host.have_five && host.five.disk_count > 0) {
            top::device_rates r;
            r.name = "all";
            r.in = static_cast<double>(host.five.disks[0].read_bytes_sec);
            r.out = static_cast<double>(host.five.disks[0].write_bytes_sec);
            host.disks.push_back(std::move(r));
        }
        disks_ = std::move(now);
    }

    // Every interface; the five records' rates where the family was not read.
    void read_interfaces(top::host_figures &host, double elapsed) {
        host.nets.clear();
        counters now;
        if (corvane_ext_family_status(ext_, CORVANE_EXT_FAMILY_NET) != CORVANE_EXT_READ) {
            for (int i = 0; i < std::clamp(host.five.net_count, 0, CORVANE_MAX_NETS); i++) {
                const corvane_net_info &n = host.five.nets[i];
                top::device_rates r;
                r.name.assign(n.name, strnlen(n.name, sizeof n.name));
                r.in = static_cast<double>(n.bytes_recv_sec);
                r.out = static_cast<double>(n.bytes_sent_sec);
                r.down = n.is_up == 0;
                host.nets.push_back(std::move(r));
            }
            nets_.clear();
            return;
        }
        for (size_t i = 0, n = corvane_ext_interface_count(ext_); i < n; i++) {
            corvane_ext_interface f{};
            if (corvane_ext_get_interface_row(ext_, i, &f, sizeof f) != 0 ||
                (f.present & CORVANE_EXT_INTERFACE_COUNTERS) == 0)
                continue;
            top::device_rates r;
            r.name = f.name != nullptr ? f.name : "?";
            r.down = (f.present & CORVANE_EXT_INTERFACE_OPERSTATE) != 0 && f.operstate == CORVANE_EXT_OPER_DOWN;
            rates(nets_, elapsed, f.rx_bytes, f.tx_bytes, r);
            now[r.name] = {f.rx_bytes, f.tx_bytes};
            host.nets.push_back(std::move(r));
        }
        nets_ = std::move(now);
    }

    // The container line of the caller's cgroup, with the throttled share
    // since the last refresh.
    void read_container(top::host_figures &host) {
        corvane_ext_cgroup now{};
        if (corvane_ext_get_cgroup(ext_, &now, sizeof now) != 0) {
            host.container.clear();
            have_cgroup_ = false;
            return;
        }
        host.container = container_line(now, have_cgroup_ ? &cgroup_ : nullptr);
        cgroup_ = now;
        have_cgroup_ = true;
    }

    bool started_ = false;
    corvane_ext *ext_ = nullptr;
    counters disks_, nets_; // of the last refresh
    corvane_ext_cgroup cgroup_{};
    bool have_cgroup_ = false;
    std::vector<corvane_ext_cpu_times> cores_, previous_cores_;
    corvane_ext_cpu_times total_{}, previous_total_{};
    sample previous_{};
    bool have_previous_five_ = false;
    double last_ = 0;
    top::user_names users_;
};

// ---------------------------------------------------------------- batch

// Rows of plain text; a write left of what a row holds replaces its rest.
// Rows keep their room from screen to screen.
class text_canvas : public top::canvas {
public:
    // rows: print at most that many rows of a screen (0: all).
    text_canvas(int width, int rows) : width_(width), rows_(rows) {}
    int width() const override { return width_; }
    int height() const override { return INT_MAX / 2; }
    bool colours() const override { return false; }
    void fill(int /*y*/, top::style /*s*/) override {}

    // Writes the screen in one write(2) and starts the next; false when
    // out could not take it.
    bool print(FILE *out) {
        screen_.clear();
        const size_t shown = rows_ > 0 ? std::min(used_, static_cast<size_t>(rows_)) : used_;
        for (size_t i = 0; i < shown; i++) {
            const std::string &line = lines_[i];
            const size_t end = line.find_last_not_of(' ');
            screen_.append(line, 0, end == std::string::npos ? 0 : end + 1);
            screen_ += '\n';
        }
        screen_ += '\n';
        for (size_t i = 0; i < used_; i++) {
            lines_[i].clear();
            columns_[i] = 0;
        }
        used_ = 0;
        if (fflush(out) != 0) return false;
        for (size_t done = 0; done < screen_.size();) {
            const ssize_t n = ::write(fileno(out), screen_.data() + done, screen_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

protected:
    void write(int y, int x, std::string_view text, int taken, top::style /*s*/) override {
        const auto row = static_cast<size_t>(y);
        if (lines_.size() <= row) {
            lines_.resize(row + 1);
            columns_.resize(row + 1, 0);
        }
        used_ = std::max(used_, row + 1);
        std::string &line = lines_[row];
        if (columns_[row] > x) { // keep the first x columns
            int used = 0;
            line = top::fit_text(line, x, used);
            columns_[row] = used;
        }
        line.append(static_cast<size_t>(x - columns_[row]), ' ');
        line.append(text);
        columns_[row] = x + taken;
    }

private:
    int width_;
    int rows_;
    std::vector<std::string> lines_;
    std::vector<int> columns_;
    size_t used_ = 0; // rows of this screen
    std::string screen_;
};

int batch_width() {
    if (const char *width_text = getenv("COLUMNS")) {
        unsigned long n = 0;
        if (parse_count(width_text, n) && n > 0 && n <= 4096) return static_cast<int>(n);
    }
    winsize size{};
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 512;
}

// Sleeps up to `seconds`, in short steps so that a stop is seen.
void pause_for(double seconds) {
    const double end = monotonic_now() + seconds;
    while (!stop_requested()) {
        const double now = monotonic_now();
        if (now >= end) break;
        const double left = std::min(end - now, 0.05);
        timespec step{static_cast<time_t>(left), static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
        nanosleep(&step, nullptr);
    }
}

// rows: of each screen, at most that many (0: all).
int run_batch(const options &opts, sources &src, int rows) {
    if (!install_stop_handlers(nullptr)) {
        fprintf(stderr, "corvane top: cannot handle stop signals: %s\n", strerror(errno));
        return exit_failure;
    }
    top::host_figures host;
    top::process_table table;
    table.set_sort(opts.sort, top::info_of(opts.sort).descending);
    top::view_state view;
    view.interval = opts.interval;
    view.batch = true;
    text_canvas canvas(batch_width(), rows);
    // The first screen's CPU shares cover a short first interval.
    std::string error;
    if (!src.refresh(host, table, error)) {
        fprintf(stderr, "corvane top: %s\n", error.c_str());
        return exit_failure;
    }
    pause_for(std::min(opts.interval, 0.25));
    for (unsigned long n = 0; !stop_requested() && (opts.iterations == 0 || n < opts.iterations); n++) {
        if (n > 0) pause_for(opts.interval);
        if (stop_requested()) break;
        if (!src.refresh(host, table, error)) {
            fprintf(stderr, "corvane top: %s\n", error.c_str());
            return exit_failure;
        }
        top::draw_screen(canvas, host, table, view);
        if (!canvas.print(stdout)) return exit_failure;
    }
    return exit_ok;
}

// ----------------------------------------------------------------- view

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

class terminal_canvas : public top::canvas {
public:
    explicit terminal_canvas(bool colour) : colour_(colour) {
        if (!colour_) return;
        start_color();
        use_default_colors();
        const struct pair {
            top::style s;
            short fg, bg;
            attr_t extra;
        } pairs[] = {
            {top::style::heading, COLOR_BLACK, COLOR_GREEN, 0},   {top::style::selected, COLOR_BLACK, COLOR_CYAN, 0},
            {top::style::label, COLOR_CYAN, -1, A_BOLD},          {top::style::user, COLOR_GREEN, -1, 0},
            {top::style::nice, COLOR_BLUE, -1, 0},                {top::style::system, COLOR_RED, -1, 0},
            {top::style::iowait, COLOR_BLACK, -1, A_BOLD},        {top::style::irq, COLOR_YELLOW, -1, 0},
            {top::style::steal, COLOR_CYAN, -1, 0},               {top::style::memory_used, COLOR_GREEN, -1, 0},
            {top::style::memory_buffers, COLOR_BLUE, -1, 0},      {top::style::memory_cache, COLOR_YELLOW, -1, 0},
            {top::style::swap_used, COLOR_RED, -1, 0},            {top::style::warning, COLOR_RED, -1, A_BOLD},
        };
        short next = 1;
        for (const pair &p : pairs) {
            init_pair(next, p.fg, p.bg);
            attrs_[static_cast<int>(p.s)] = COLOR_PAIR(next) | p.extra;
            next++;
        }
        attrs_[static_cast<int>(top::style::title)] = A_REVERSE;
        attrs_[static_cast<int>(top::style::dim)] = A_DIM;
    }
    int width() const override { return COLS; }
    int height() const override { return LINES; }
    bool colours() const override { return colour_; }
    void fill(int y, top::style s) override {
        if (y < 0 || y >= LINES || COLS <= 0) return;
        attrset(static_cast<int>(attr_of(s)));
        mvhline(y, 0, ' ', COLS);
        attrset(A_NORMAL);
    }

protected:
    void write(int y, int x, std::string_view text, int /*columns*/, top::style s) override {
        attrset(static_cast<int>(attr_of(s)));
        mvaddnstr(y, x, text.data(), static_cast<int>(text.size()));
        attrset(A_NORMAL);
    }

private:
    attr_t attr_of(top::style s) const {
        if (colour_) return attrs_[static_cast<int>(s)];
        switch (s) {
        case top::style::title:
        case top::style::selected: return A_REVERSE;
        case top::style::heading: return A_BOLD | A_UNDERLINE;
        case top::style::label:
        case top::style::warning: return A_BOLD;
        case top::style::dim: return A_DIM;
        default: return A_NORMAL;
        }
    }

    bool colour_;
    attr_t attrs_[top::style_count] = {};
};

// Whether the terminal hung up (its window closed, its server killed): a
// process that does not get SIGHUP (the first of a PID namespace ignores
// it) ends then instead of polling a dead terminal.
bool terminal_gone() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool colours_wanted() {
    const char *no_colour = getenv("NO_COLOR");
    if (no_colour != nullptr && *no_colour != '\0') return false;
    const char *term = getenv("TERM");
    if (term == nullptr || strcmp(term, "dumb") == 0) return false;
    return has_colors();
}

// What a key does to the view; true when it quits.
struct view_keys {
    top::process_table &table;
    top::view_state &view;
    bool help = false;

    bool take(int key, size_t page) {
        if (help) {
            help = false;
            return false;
        }
        if (view.filtering) {
            filter_key(key);
            return false;
        }
        switch (key) {
        case 'q': case 'Q': case 3: return true;
        case 'h': case '?': case KEY_F(1): help = true; break;
        case 'P': table.set_sort(column::cpu, true); break;
        case 'M': table.set_sort(column::memory, true); break;
        case 'T': table.set_sort(column::time, true); break;
        case 'N': table.set_sort(column::pid, false); break;
        case '<': table.step_sort(-1); break;
        case '>': table.step_sort(1); break;
        case 'I': case 'R': table.set_sort(table.sort_column(), !table.descending()); break;
        case '/': view.filtering = true; break;
        case KEY_UP: table.move_selection(-1, page); break;
        case KEY_DOWN: table.move_selection(1, page); break;
        case KEY_PPAGE: table.move_selection(-static_cast<long>(std::max<size_t>(page, 1)), page); break;
        case KEY_NPAGE: table.move_selection(static_cast<long>(std::max<size_t>(page, 1)), page); break;
        case KEY_HOME: table.select_end(false, page); break;
        case KEY_END: table.select_end(true, page); break;
        default: break;
        }
        table.arrange();
        table.scroll_into_view(page);
        return false;
    }

    void filter_key(int key) {
        std::string text = table.filter();
        if (key == '\n' || key == '\r' || key == KEY_ENTER) {
            view.filtering = false;
        } else if (key == 27) { // Esc
            view.filtering = false;
            text.clear();
        } else if (key == KEY_BACKSPACE || key == 127 || key == 8) {
            if (!text.empty()) text.pop_back();
        } else if (key >= 32 && key < 127) {
            text += static_cast<char>(key);
        }
        table.set_filter(text);
        table.arrange();
    }
};

int run_view(const options &opts, sources &src) {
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
    set_escdelay(25);
    terminal_canvas canvas(colours_wanted());
    // After newterm, so these replace the handlers ncurses set up.
    if (!install_stop_handlers(restore_terminal_modes)) {
        endwin();
        fprintf(stderr, "corvane top: cannot handle stop signals: %s\n", strerror(errno));
        return exit_failure;
    }

    top::host_figures host;
    top::process_table table;
    table.set_sort(opts.sort, top::info_of(opts.sort).descending);
    top::view_state view;
    view.interval = opts.interval;
    view_keys keys{table, view};
    auto redraw = [&] {
        erase();
        if (keys.help)
            top::draw_help(canvas);
        else
            top::draw_screen(canvas, host, table, view);
        refresh();
    };
    auto page = [&] { return static_cast<size_t>(top::list_rows(host, canvas, view)); };

    // The first screen's CPU shares cover a short first interval.
    std::string error;
    bool ok = src.refresh(host, table, error);
    if (ok) pause_for(std::min(opts.interval, 0.25));
    bool quit = false;
    while (!quit && !stop_requested()) {
        if (!ok || !src.refresh(host, table, error)) {
            endwin();
            fprintf(stderr, "corvane top: %s\n", error.c_str());
            return exit_failure;
        }
        table.scroll_into_view(page());
        redraw();
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (now = start; !quit && !stop_requested() && seconds_between(start, now) < opts.interval;
             clock_gettime(CLOCK_MONOTONIC, &now)) {
            // Short waits, so a stop signal is seen even if getch resumes.
            const double left = opts.interval - seconds_between(start, now);
            timeout(std::clamp(static_cast<int>(left * 1000.0) + 1, 1, 100));
            const int key = getch();
            if (key == ERR) {
                quit = terminal_gone();
                continue;
            }
            if (key != KEY_RESIZE) quit = keys.take(key, page());
            if (!quit) {
                table.scroll_into_view(page());
                redraw();
            }
        }
    }
    return exit_ok;
}

// Whether the terminal of standard output can move the cursor; rows: its
// height otherwise (24 when it does not say).
bool cursor_addressable(int &rows) {
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) == OK) {
        const char *cup = tigetstr("cup");
        // (char *)-1 says the name is no string capability.
        const bool usable = cup != nullptr && reinterpret_cast<std::uintptr_t>(cup) != UINTPTR_MAX;
        del_curterm(cur_term);
        if (usable) return true;
    }
    winsize size{};
    rows = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 ? size.ws_row : 24;
    return false;
}

bool parse_sort(const char *text, column &out) {
    static const struct {
        const char *name;
        column c;
    } keys[] = {{"cpu", column::cpu}, {"mem", column::memory}, {"time", column::time}, {"pid", column::pid}};
    for (const auto &k : keys)
        if (strcmp(text, k.name) == 0) {
            out = k.c;
            return true;
        }
    return false;
}

int parse_options(int argc, char **argv, options &opts) {
    static const option long_options[] = {
        {"interval", required_argument, nullptr, 'i'},   {"batch", no_argument, nullptr, 'b'},
        {"iterations", required_argument, nullptr, 'n'}, {"sort", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},             {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    bool have_iterations = false;
    while ((c = getopt_long(argc, argv, ":i:d:bn:o:hV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'i':
        case 'd':
            if (!parse_interval(optarg, opts.interval))
                return usage_error("--interval: '%s' is not a number of seconds from 0.01 to 86400", optarg);
            break;
        case 'b': opts.batch = true; break;
        case 'n':
            if (!parse_count(optarg, opts.iterations) || opts.iterations == 0)
                return usage_error("--iterations: '%s' is not a count from 1 on", optarg);
            have_iterations = true;
            break;
        case 'o':
            if (!parse_sort(optarg, opts.sort))
                return usage_error("--sort: '%s' is none of cpu, mem, time, pid", optarg);
            break;
        case 'h': print_help(); return exit_ok;
        case 'V': print_version(); return exit_ok;
        default: return bad_option(c, argv);
        }
    }
    if (optind < argc) return usage_error("unexpected argument '%s'", argv[optind]);
    if (have_iterations && !opts.batch) return usage_error("--iterations needs --batch");
    return -1; // go on
}

} // namespace

int run_top(int argc, char **argv) {
    options opts;
    if (const int status = parse_options(argc, argv, opts); status >= 0) return status;
    if (!opts.batch && (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1)) {
        fprintf(stderr, "corvane top: needs a terminal; 'corvane top --batch' prints plain screens\n");
        return exit_usage;
    }
    setlocale(LC_ALL, "");
    sources src;
    std::string error;
    if (!src.start(error)) {
        fprintf(stderr, "corvane top: %s\n", error.c_str());
        return exit_failure;
    }
    if (opts.batch) return run_batch(opts, src, 0);
    // A terminal that cannot place the cursor (TERM=dumb) gets plain
    // screens of its size, as --batch prints them: each with the blank line
    // that ends it and the cursor's line below.
    int rows = 0;
    if (!cursor_addressable(rows)) return run_batch(opts, src, std::max(1, rows - 2));
    return run_view(opts, src);
}

} // namespace corvane::tool
