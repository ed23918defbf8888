// What `corvane top` shows, apart from how: the host's figures of one
// refresh (from libcorvane and libcorvane-ext) and the process list with its
// CPU shares between two refreshes, sort order, filter and selection.
#pragma once

#include "metrics_text.h"

#include <corvane_ext.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::tool::top {

// One process of a refresh. The texts belong to the handle's sample.
struct process {
    uint64_t pid = 0;
    uint64_t start_ticks = 0; // with the PID, who it is
    uint64_t uid = 0;
    bool have_uid = false;
    char state = '?';
    int nice = 0;
    uint64_t threads = 0;
    double cpu_seconds = 0;  // user and system, since it started
    double cpu_percent = 0;  // of one CPU, since the previous refresh
    double mem_percent = 0;  // resident share of the physical memory
    uint64_t resident_bytes = 0;
    bool kernel_thread = false;
    const char *name = "";
    const char *command_line = "";
    const char *user = ""; // from the user-name cache
};

// What the command column shows: the command line, or the name in
// brackets where there is none (kernel threads, zombies), as ps does,
// written into scratch.
std::string_view command_text(const process &p, std::string &scratch);

// Names of uids, looked up once each (getpwuid_r); the uid as a number
// where the system has no name for it.
class user_names {
public:
    const char *name_of(uint64_t uid);

private:
    std::unordered_map<uint64_t, std::string> names_;
};

enum class column { pid, user, state, nice, cpu, memory, resident, threads, time, command };
constexpr int column_count = 10;

struct column_info {
    column id;
    int width;        // without the blank before it; the command takes what is left
    int keep;         // the order of dropping on a narrow terminal: the lowest first
    bool right;       // aligned right
    bool descending;  // the natural order of a sort by it
    const char *heading;
};

// The columns in the order shown.
extern const column_info column_table[column_count];
const column_info &info_of(column c);

// The processes of the last refresh with their CPU shares, and the order
// of the rows shown (sorted, filtered), and the selected row.
class process_table {
public:
    // Reads the handle's rows of its last sample. CPU shares are the CPU
    // time a process gained since the previous update over `elapsed`
    // seconds; a process not seen then (or whose PID now names another
    // start) has none yet. total_memory: physical bytes, for MEM%.
    void update(const corvane_ext *handle, double elapsed, uint64_t total_memory, user_names &users);

    void set_sort(column c, bool descending);
    column sort_column() const { return sort_; }
    bool descending() const { return descending_; }
    // Next or previous column of the list as the sort column.
    void step_sort(int direction);
    void set_filter(const std::string &text); // a case-insensitive part of the command; "" for all
    const std::string &filter() const { return filter_; }

    // Sorts and filters the rows again; the selection stays on its process
    // when that is still shown, else on the row it was at.
    void arrange();
    const std::vector<process> &rows() const { return rows_; }
    // Indices into rows(), in the order shown.
    const std::vector<std::size_t> &shown() const { return shown_; }

    // The selected row of shown(), and the first row on screen.
    std::size_t selected() const { return selected_; }
    std::size_t first() const { return first_; }
    // Moves the selection by delta rows (clamped) and keeps it on screen.
    void move_selection(long delta, std::size_t page_rows);
    void select_end(bool last, std::size_t page_rows);
    // Keeps the selection between first and first + page_rows.
    void scroll_into_view(std::size_t page_rows);

private:
    std::vector<process> rows_;
    std::vector<process> previous_; // sorted by PID
    std::vector<std::size_t> shown_;
    column sort_ = column::cpu;
    bool descending_ = true;
    std::string filter_;
    std::size_t selected_ = 0;
    std::size_t first_ = 0;
    uint64_t selected_pid_ = 0;
    uint64_t selected_start_ = 0;
    bool have_selection_ = false;
};

// CPU time spent in each mode over the last refresh, as shares of the
// time that passed (0..1). A mode the sample does not tell is absent.
struct cpu_modes {
    uint64_t core = 0; // the kernel's number
    double user = 0, nice = 0, system = 0, iowait = 0, irq = 0, steal = 0;
    bool have_nice = false, have_iowait = false, have_steal = false;
    double busy() const { return user + nice + system + iowait + irq + steal; }
};

// Used, buffers and cache as htop draws them (cache: the page cache and
// reclaimable slab, less shared memory, which cannot be dropped).
struct memory_split {
    double total = 0, used = 0, buffers = 0, cache = 0, available = 0;
};

// A block device's or an interface's rates over the last refresh, bytes a
// second: read and written, or received and sent.
struct device_rates {
    std::string name;
    double in = 0, out = 0;
    bool down = false; // an interface whose operstate says down
};

// The header's figures of one refresh.
struct host_figures {
    sample five;            // the five records, where a family could not be read
    bool have_five = false; // five is of this refresh
    int64_t timestamp = 0;  // when, as time(2)
    double uptime_seconds = 0;
    std::vector<cpu_modes> cores;
    cpu_modes total;
    corvane_ext_load load{};
    corvane_ext_processes processes{};
    memory_split memory;         // from the memory family, else the five records
    std::vector<device_rates> disks, nets; // from the disks and net families, else the five records
    bool have_device_disks = false;        // disks holds devices (not the host-wide figure)
    std::string container;                 // the container line; "" for none
    uint64_t swap_total = 0, swap_free = 0;
    double pressure[3] = {0, 0, 0}; // "some", 10 s averages in %: cpu, memory, io
    bool have_pressure[3] = {false, false, false};
    bool have_load = false;
    bool have_processes = false;
    bool have_memory = false; // buffers apart from the cache
    bool have_swap = false;
    bool pressure_supported = false;
};

// The busy shares of every core from two samples of the five records:
// user (nice included), system, interrupts and soft interrupts.
void core_modes(const corvane_cpu_info &before, const corvane_cpu_info &now, std::vector<cpu_modes> &cores,
                cpu_modes &total);

// The same from two samples of the companion's cpu family, every mode the
// kernel writes: cores are matched by number (a core that went offline or
// came back has no share this time). total_before/total_now: all cores.
void core_modes(const std::vector<corvane_ext_cpu_times> &before, const std::vector<corvane_ext_cpu_times> &now,
                std::vector<cpu_modes> &cores);
cpu_modes modes_between(const corvane_ext_cpu_times &before, const corvane_ext_cpu_times &now);

// htop's split of the memory family's figures.
memory_split split_memory(const corvane_ext_memory &m);

} // namespace corvane::tool::top
