/*
 * Turns libcorvane samples into the numbers and row order that a process monitor draws, without
 * drawing anything. For processes, update() reads the rows and derives CPU shares against the
 * previous rows, then arrange() filters and sorts indices into them. arrange() must follow every
 * update(), since the shown indices and the selection otherwise still refer to the rows of the
 * sample before. Moving and scrolling then work on those indices alone. The CPU functions keep no
 * state: they turn the growth of counters between two samples into shares, and the memory split
 * needs just one sample.
 */
#include "top_model.h"

#include <pwd.h>

#include <algorithm>
#include <cstring>

namespace corvane::tool::top {

// Widths fit the widest value each column shows: PIDs up to 2^22, "99.9G".
const column_info column_table[column_count] = {
    {column::pid, 7, 9, true, false, "PID"},
    {column::user, 9, 4, false, false, "USER"},
    {column::state, 1, 3, false, false, "S"},
    {column::nice, 3, 0, true, true, "NI"},
    {column::cpu, 5, 8, true, true, "CPU%"},
    {column::memory, 5, 5, true, true, "MEM%"},
    {column::resident, 6, 6, true, true, "RES"},
    {column::threads, 4, 1, true, true, "THR"},
    {column::time, 9, 2, true, true, "TIME+"},
    {column::command, 7, 10, false, false, "COMMAND"},
};

// Indexes by the enumerator's value, so the table's rows must stay in the order of the enum;
// step_sort relies on the same match.
const column_info &info_of(column c) { return column_table[static_cast<int>(c)]; }

// The view points into p.command_line or into scratch, so it ends with the sample or with the next
// change to scratch.
std::string_view command_text(const process &p, std::string &scratch) {
    if (*p.command_line != '\0') return p.command_line;
    // Appended char by char first: GCC 12's -Wrestrict misreads assign("[") at -O3.
    scratch.clear();
    scratch += '[';
    scratch += p.name;
    scratch += ']';
    return scratch;
}

// The returned pointer stays good while this cache lives: entries are never erased or changed, and
// an unordered_map does not move its elements when it rehashes.
const char *user_names::name_of(uint64_t uid) {
    auto found = names_.find(uid);
    if (found != names_.end()) return found->second.c_str();
    // The number is the fallback and is cached too, so a uid whose lookup failed is not asked for
    // again.
    std::string name = std::to_string(uid);
    passwd entry{};
    passwd *result = nullptr;
    char buffer[16384];
    // The range check comes before the cast: 4294967296 would otherwise narrow to 0 and show
    // root's name. pw_name points into the local buffer, hence the copy into name.
    if (uid <= UINT32_MAX && getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &result) == 0 &&
        result != nullptr && result->pw_name != nullptr)
        name = result->pw_name;
    return names_.emplace(uid, std::move(name)).first->second.c_str();
}

void process_table::update(const corvane_ext *handle, double elapsed, uint64_t total_memory, user_names &users) {
    // The last rows become the base for the CPU shares. Only their pid, start_ticks and
    // cpu_seconds are read from here on, not their texts, which belong to an earlier sample.
    std::swap(previous_, rows_);
    // The binary search below needs PID order; the check saves the sort when the rows already came
    // that way.
    if (!std::is_sorted(previous_.begin(), previous_.end(),
                        [](const process &a, const process &b) { return a.pid < b.pid; }))
        std::sort(previous_.begin(), previous_.end(), [](const process &a, const process &b) { return a.pid < b.pid; });
    rows_.clear();
    const size_t count = corvane_ext_process_count(handle);
    for (size_t i = 0; i < count; i++) {
        corvane_ext_process row{};
        // A row that cannot be read is left out, so rows_ may be shorter than count.
        if (corvane_ext_get_process_row(handle, i, &row, sizeof row) != 0) continue;
        process p;
        p.pid = row.pid;
        p.start_ticks = row.start_ticks;
        p.have_uid = (row.present & CORVANE_EXT_PROCESS_UID) != 0;
        p.uid = row.uid;
        p.user = p.have_uid ? users.name_of(row.uid) : "?";
        p.state = static_cast<char>(row.state);
        p.nice = row.nice;
        p.threads = row.threads;
        p.cpu_seconds = row.user_seconds + row.system_seconds;
        p.resident_bytes = row.resident_bytes;
        p.mem_percent =
            total_memory > 0 ? static_cast<double>(row.resident_bytes) / static_cast<double>(total_memory) * 100.0 : 0;
        p.kernel_thread = row.kernel_thread != 0;
        p.name = row.name != nullptr ? row.name : "";
        p.command_line = row.command_line != nullptr ? row.command_line : "";
        const auto before = std::lower_bound(previous_.begin(), previous_.end(), p.pid,
                                             [](const process &q, uint64_t pid) { return q.pid < pid; });
        // The start time must match as well, or a reused PID would be measured against another
        // process. Going from 12.0 to 13.5 CPU seconds over 3 seconds gives 50; several busy
        // threads can pass 100. Without a match the share stays 0.
        if (elapsed > 0 && before != previous_.end() && before->pid == p.pid && before->start_ticks == p.start_ticks)
            p.cpu_percent = std::max(0.0, (p.cpu_seconds - before->cpu_seconds) / elapsed * 100.0);
        rows_.push_back(p);
    }
}

void process_table::set_sort(column c, bool descending) {
    sort_ = c;
    descending_ = descending;
}

void process_table::step_sort(int direction) {
    // Adding column_count keeps the remainder from going negative: from pid (0), a step of -1
    // gives 9, the command column. The new column also brings its natural direction.
    const int next = (static_cast<int>(sort_) + direction + column_count) % column_count;
    sort_ = column_table[next].id;
    descending_ = column_table[next].descending;
}

void process_table::set_filter(const std::string &text) { filter_ = text; }

namespace {

// The order of two rows by a column; ties by PID, so the order is total.
bool before(const process &a, const process &b, column c, bool descending) {
    // Ties go by rising PID even in a descending sort, so rows with equal values, such as many
    // idle processes, do not change places between refreshes.
    auto order = [&](auto x, auto y) {
        if (x == y) return a.pid < b.pid;
        return descending ? x > y : x < y;
    };
    switch (c) {
    case column::pid: return descending ? a.pid > b.pid : a.pid < b.pid;
    case column::user: {
        const int cmp = strcmp(a.user, b.user);
        return order(cmp, 0);
    }
    case column::state: return order(a.state, b.state);
    case column::nice: return order(a.nice, b.nice);
    case column::cpu: return order(a.cpu_percent, b.cpu_percent);
    // Both columns sort by bytes: the percentage is the same figure over one common total, and
    // bytes still order the rows when that total is 0.
    case column::memory:
    case column::resident: return order(a.resident_bytes, b.resident_bytes);
    case column::threads: return order(a.threads, b.threads);
    case column::time: return order(a.cpu_seconds, b.cpu_seconds);
    case column::command: {
        // Compares the bare name where there is no command line, so the brackets shown on screen
        // do not group those rows together.
        const int cmp = strcmp(*a.command_line != '\0' ? a.command_line : a.name,
                               *b.command_line != '\0' ? b.command_line : b.name);
        return order(cmp, 0);
    }
    }
    return a.pid < b.pid;
}

bool matches(const process &p, const std::string &filter) {
    return filter.empty() || strcasestr(p.command_line, filter.c_str()) != nullptr ||
           strcasestr(p.name, filter.c_str()) != nullptr;
}

} // namespace

void process_table::arrange() {
    shown_.clear();
    for (size_t i = 0; i < rows_.size(); i++)
        if (matches(rows_[i], filter_)) shown_.push_back(i);
    // Only the indices are sorted; rows_ keeps the order in which it was read.
    std::sort(shown_.begin(), shown_.end(),
              [this](size_t a, size_t b) { return before(rows_[a], rows_[b], sort_, descending_); });
    // Finds the selected process by PID and start time, wherever the sort put it. If it is gone,
    // selected_ keeps its row number.
    if (have_selection_) {
        for (size_t i = 0; i < shown_.size(); i++) {
            const process &p = rows_[shown_[i]];
            if (p.pid == selected_pid_ && p.start_ticks == selected_start_) {
                selected_ = i;
                break;
            }
        }
    }
    // The remembered process is kept here, so a filter that matches nothing does not lose the
    // selection once it is cleared.
    if (shown_.empty()) {
        selected_ = first_ = 0;
        return;
    }
    // With row 7 selected and 5 rows left, the selection lands on row 4, and the process there
    // becomes the one to follow.
    selected_ = std::min(selected_, shown_.size() - 1);
    const process &p = rows_[shown_[selected_]];
    selected_pid_ = p.pid;
    selected_start_ = p.start_ticks;
    have_selection_ = true;
}

void process_table::move_selection(long delta, std::size_t page_rows) {
    if (shown_.empty()) return;
    const long last = static_cast<long>(shown_.size()) - 1;
    // The sum is signed so that moving up past the first row clamps to 0 instead of wrapping.
    selected_ = static_cast<size_t>(std::clamp(static_cast<long>(selected_) + delta, 0L, last));
    const process &p = rows_[shown_[selected_]];
    selected_pid_ = p.pid;
    selected_start_ = p.start_ticks;
    have_selection_ = true;
    scroll_into_view(page_rows);
}

void process_table::select_end(bool last, std::size_t page_rows) {
    // A step as long as the whole list passes either end from any row, and the clamp stops it
    // there.
    move_selection(last ? static_cast<long>(shown_.size()) : -static_cast<long>(shown_.size()), page_rows);
}

void process_table::scroll_into_view(std::size_t page_rows) {
    if (page_rows == 0 || shown_.empty()) {
        first_ = 0;
        return;
    }
    if (selected_ < first_) first_ = selected_;
    // Scrolls just far enough to make the selection the bottom row: row 25 on a page of 10 puts
    // first_ at 16.
    if (selected_ >= first_ + page_rows) first_ = selected_ - page_rows + 1;
    const size_t most = shown_.size() > page_rows ? shown_.size() - page_rows : 0;
    // Leaves no blank rows below a list that shrank: 12 rows on a page of 10 allow first_ to be 2
    // at most.
    first_ = std::min(first_, most);
}

void core_modes(const corvane_cpu_info &before, const corvane_cpu_info &now, std::vector<cpu_modes> &cores,
                cpu_modes &total) {
    const unsigned count = std::min<unsigned>(now.core_count, CORVANE_MAX_CORES);
    cores.assign(count, cpu_modes{});
    total = cpu_modes{};
    double all = 0;
    for (unsigned i = 0; i < count; i++) cores[i].core = i;
    // A core missing from the earlier sample keeps its number and zero shares.
    for (unsigned i = 0; i < count && i < before.core_count; i++) {
        const corvane_core_info &a = before.cores[i];
        const corvane_core_info &b = now.cores[i];
        // A counter that went backwards counts as no time, so no share turns negative.
        auto step = [](double x, double y) { return y > x ? y - x : 0.0; };
        const double user = step(a.user_seconds, b.user_seconds);
        const double system = step(a.system_seconds, b.system_seconds);
        const double irq = step(a.interrupt_seconds, b.interrupt_seconds) + step(a.dpc_seconds, b.dpc_seconds);
        const double idle = step(a.idle_seconds, b.idle_seconds);
        const double sum = user + system + irq + idle;
        all += sum;
        total.user += user;
        total.system += system;
        total.irq += irq;
        if (sum <= 0) continue;
        cores[i].user = user / sum;
        cores[i].system = system / sum;
        cores[i].irq = irq / sum;
    }
    // The total is weighted by time, not averaged over cores: 1 busy second of 1 on one core and 0
    // of 3 on another give 0.25, not 0.5.
    if (all > 0) {
        total.user /= all;
        total.system /= all;
        total.irq /= all;
    } else {
        total = cpu_modes{};
    }
}

cpu_modes modes_between(const corvane_ext_cpu_times &before, const corvane_ext_cpu_times &now) {
    const corvane_ext_cpu_times &a = before;
    const corvane_ext_cpu_times &b = now;
    auto step = [](double x, double y) { return y > x ? y - x : 0.0; };
    cpu_modes m;
    // A mode counts as told only when both samples carry it, since a difference needs both ends.
    const uint64_t present = a.present & b.present;
    const double user = step(a.user, b.user), nice = step(a.nice, b.nice), system = step(a.system, b.system);
    const double idle = step(a.idle, b.idle), iowait = step(a.iowait, b.iowait);
    const double irq = step(a.irq, b.irq) + step(a.softirq, b.softirq), steal = step(a.steal, b.steal);
    const double sum = user + nice + system + idle + iowait + irq + steal;
    m.have_nice = (present & CORVANE_EXT_CPU_TIMES_NICE) != 0;
    m.have_iowait = (present & CORVANE_EXT_CPU_TIMES_IOWAIT) != 0;
    m.have_steal = (present & CORVANE_EXT_CPU_TIMES_STEAL) != 0;
    // With no time passed the shares stay 0, but the flags are already set.
    if (sum <= 0) return m;
    m.user = user / sum;
    m.nice = nice / sum;
    m.system = system / sum;
    m.iowait = iowait / sum;
    m.irq = irq / sum;
    m.steal = steal / sum;
    return m;
}

void core_modes(const std::vector<corvane_ext_cpu_times> &before, const std::vector<corvane_ext_cpu_times> &now,
                std::vector<cpu_modes> &cores) {
    cores.assign(now.size(), cpu_modes{});
    for (size_t i = 0; i < now.size(); i++) {
        const auto was = std::find_if(before.begin(), before.end(),
                                      [&](const corvane_ext_cpu_times &t) { return t.core == now[i].core; });
        if (was != before.end()) cores[i] = modes_between(*was, now[i]);
        // Set after the assignment above, which overwrites the whole entry, and modes_between does
        // not fill in the number.
        cores[i].core = now[i].core;
    }
}

memory_split split_memory(const corvane_ext_memory &m) {
    memory_split s;
    auto d = [](uint64_t v) { return static_cast<double>(v); };
    s.total = d(m.total);
    // Doubles let the subtraction go below zero and be clamped, where uint64_t would wrap to a
    // huge value.
    const double cache = std::max(0.0, d(m.cached) + d(m.sreclaimable) - d(m.shmem));
    s.buffers = d(m.buffers);
    s.cache = cache;
    // With total 16, free 4, buffers 1, cached 6, reclaimable 1 and shared 2, cache is 5 and used
    // is 6; without the kernel's own figure, available is 4 + 1 + 5 = 10.
    s.used = std::max(0.0, s.total - d(m.free) - s.buffers - cache);
    s.available = (m.present & CORVANE_EXT_MEMORY_AVAILABLE) != 0 ? d(m.available) : d(m.free) + s.buffers + cache;
    return s;
}

} // namespace corvane::tool::top
