// The Prometheus text format 0.0.4 and OpenMetrics 1.0 text of one sample.
#include "metrics_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

namespace corvane::tool {

// The readings run in this order and stop at the first that fails: the result is -1, the parts
// already read stay in `out`, and the timestamp keeps its old value. On success the timestamp is
// taken after the last reading, in whole seconds.
int copy_sample(sample &out) {
    if (corvane_get_cpu(&out.cpu) != 0 || corvane_get_memory(&out.memory) != 0 ||
        corvane_get_disks(out.disks, CORVANE_MAX_DISKS, &out.disk_count) != 0 ||
        corvane_get_network(out.nets, CORVANE_MAX_NETS, &out.net_count) != 0 ||
        corvane_get_system(&out.system) != 0)
        return -1;
    out.timestamp = static_cast<int64_t>(time(nullptr));
    return 0;
}

namespace {

// Length of a well-formed UTF-8 sequence at s (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 if none starts there.
std::size_t utf8_sequence(const unsigned char *s, std::size_t left) {
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 are left out because they could only encode values below 0x80 in two bytes, an
    // overlong form; a stray continuation byte, 80 to BF, falls through to 0 as well.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // E0 followed by 80 to 9F would be an overlong form of a value below U+0800, and ED
        // followed by A0 to BF would be a surrogate, so the second byte's range is narrowed at one
        // end.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // F0 90 starts at U+10000, the first value that needs four bytes, and F4 8F ends at
        // U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first: `len` is at least 2 here, so s[1] and the later bytes are read
    // after it is known that they exist.
    if (left < len || s[1] < lo || s[1] > hi) return 0;
    for (std::size_t i = 2; i < len; i++)
        if ((s[i] & 0xC0) != 0x80) return 0;
    return len;
}

constexpr char replacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Calls emit(bytes, length) for each piece of `value` as it is written out:
// well-formed sequences as they are, each offending byte as U+FFFD.
template <typename Emit>
void for_each_utf8_piece(const char *value, std::size_t max_len, Emit emit) {
    // The text ends at a NUL or at max_len, whichever is first, so a fixed-size field filled to
    // its last byte needs no terminator, and a NUL inside a longer view cuts it there.
    const std::size_t len = strnlen(value, max_len);
    const auto *p = reinterpret_cast<const unsigned char *>(value);
    for (std::size_t i = 0; i < len;) {
        const std::size_t n = utf8_sequence(p + i, len - i);
        if (n == 0) {
            // One byte is consumed and the scan starts again at the next, so a broken sequence
            // does not swallow the text after it: E2 82 41 gives U+FFFD, U+FFFD and A. The minus
            // one drops the array's NUL.
            emit(replacement, sizeof replacement - 1);
            i++;
        } else {
            emit(value + i, n);
            i += n;
        }
    }
}

// A figure as the text formats write it: integers exactly, reals shortest.
struct number {
    // Selects which of the other two fields holds the figure; the other stays 0. A signed integer
    // goes through `real`, so that -1 is written as -1 and not as a huge unsigned value.
    bool is_real;
    uint64_t whole;
    double real;
    constexpr explicit number(uint64_t v) : is_real(false), whole(v), real(0) {}
    constexpr explicit number(uint32_t v) : number(static_cast<uint64_t>(v)) {}
    constexpr explicit number(int32_t v) : is_real(true), whole(0), real(v) {}
    constexpr explicit number(double v) : is_real(true), whole(0), real(v) {}
};

void append_number(std::string &out, const number &n) {
    char buf[64]; // the shortest form of any uint64, or of a double below
    char *end;    // 1e16 in fixed notation, fits
    const double abs = std::fabs(n.real);
    if (!n.is_real) {
        end = std::to_chars(buf, buf + sizeof buf, n.whole).ptr;
    } else if (std::isnan(n.real)) {
        out += "NaN";
        return;
    } else if (std::isinf(n.real)) {
        out += n.real > 0 ? "+Inf" : "-Inf";
        return;
    } else if (abs < 9007199254740992.0 && n.real == std::trunc(n.real)) { // 2^53
        // Below 2^53 a whole double converts to int64 without loss, and the digits come out plain:
        // 100000.0 is written 100000, where the shortest form would be 1e+05. Negative zero
        // becomes 0.
        end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(n.real)).ptr;
    } else if (abs >= 1e-5 && abs < 1e16) {
        // Fixed notation is forced for the middle range, so 0.0001 is not turned into 1e-04. The
        // bounds keep the text well inside `buf`.
        end = std::to_chars(buf, buf + sizeof buf, n.real, std::chars_format::fixed).ptr;
    } else {
        // What is left is 1e16 and above or a nonzero value under 1e-5. The shorter notation is
        // chosen here, as in 1e-07, since fixed digits for 1e300 would not fit in `buf`.
        end = std::to_chars(buf, buf + sizeof buf, n.real).ptr;
    }
    out.append(buf, end);
}

void append_family(std::string &out, metrics_format format, const char *name,
                   const char *type, const char *help) {
    append_family_header(out, format, name, type, "", help);
}

struct label {
    const char *key;
    const char *value;
    std::size_t max_len;
};

void append_sample(std::string &out, const char *name, std::initializer_list<label> labels,
                   const number &value) {
    // The name goes out as given, with _total if it has one; the shortened name of OpenMetrics
    // appears in the header lines alone.
    out += name;
    if (labels.size() != 0) {
        char sep = '{';
        for (const label &l : labels) {
            out += sep;
            out += l.key;
            out += "=\"";
            append_label_value(out, l.value, l.max_len);
            out += '"';
            sep = ',';
        }
        out += '}';
    }
    out += ' ';
    append_number(out, value);
    out += '\n';
}

// The text one piece of a name is written as; `taken` is the bytes it uses.
std::string_view written_piece(const unsigned char *p, std::size_t left, std::size_t &taken) {
    // The view points into the caller's text or at the static replacement, so nothing is copied.
    taken = utf8_sequence(p, left);
    if (taken != 0) return {reinterpret_cast<const char *>(p), taken};
    taken = 1;
    return {replacement, sizeof replacement - 1};
}

// Whether two names give the same label value once written out, so that
// a repeated mount point or interface does not make a duplicate series.
bool same_label_value(const char *a, const char *b, std::size_t max_len) {
    const std::size_t la = strnlen(a, max_len), lb = strnlen(b, max_len);
    const auto *pa = reinterpret_cast<const unsigned char *>(a);
    const auto *pb = reinterpret_cast<const unsigned char *>(b);
    // Two indexes, because equal pieces can use different numbers of bytes: FF in one name matches
    // EF BF BD in the other, moving one index by 1 and the other by 3.
    std::size_t i = 0, j = 0;
    // Piece by piece as written: an offending byte reads as U+FFFD, the
    // same text as a well-formed U+FFFD.
    while (i < la && j < lb) {
        std::size_t na = 0, nb = 0;
        if (written_piece(pa + i, la - i, na) != written_piece(pb + j, lb - j, nb)) return false;
        i += na;
        j += nb;
    }
    // Both must be used up, or eth1 would equal eth10.
    return i == la && j == lb;
}

template <typename Row, std::size_t N>
bool repeats_earlier_row(const Row *rows, int index, const char (Row::*name)[N]) {
    // Looks back over the rows before `index`, so the first row of a name is kept and later ones
    // are dropped.
    for (int i = 0; i < index; i++)
        if (same_label_value(rows[i].*name, rows[index].*name, N)) return true;
    return false;
}

int clamp_count(int count, int capacity) {
    // Rows are held in fixed arrays, so a count outside 0 to capacity must not reach the loops: -1
    // gives 0 and a count past the end gives the capacity.
    if (count < 0) return 0;
    return count < capacity ? count : capacity;
}

template <typename Record>
struct family {
    const char *name;
    const char *type;
    const char *help;
    // A plain function pointer, which a lambda without captures converts to; this lets the tables
    // below be constexpr.
    number (*value)(const Record &);
};

constexpr family<sample> host_families[] = {
    {"corvane_sample_timestamp_seconds", "gauge",
     "Time the sample was taken, in seconds since the epoch.",
     [](const sample &s) { return number(static_cast<double>(s.timestamp)); }},
    {"corvane_cpu_cores", "gauge", "Logical CPUs in the sample.",
     [](const sample &s) { return number(s.cpu.core_count); }},
};

constexpr family<corvane_core_info> core_usage = {
    "corvane_cpu_usage_ratio", "gauge", "Busy share of the CPU over the last interval (0 to 1).",
    [](const corvane_core_info &c) { return number(c.usage_percent / 100.0); }};

constexpr family<sample> total_usage = {
    "corvane_cpu_total_usage_ratio", "gauge",
    "Busy share of all CPUs together over the last interval (0 to 1).",
    [](const sample &s) { return number(s.cpu.total_usage_percent / 100.0); }};

struct cpu_mode {
    const char *mode;
    double corvane_core_info::*seconds;
};
// Each mode text may have at most 8 characters, the max_len that append_metrics passes for it; a
// longer one would be cut. Two modes cut to the same text would be duplicate series.
constexpr cpu_mode cpu_modes[] = {
    {"user", &corvane_core_info::user_seconds},
    {"system", &corvane_core_info::system_seconds},
    {"idle", &corvane_core_info::idle_seconds},
    {"irq", &corvane_core_info::interrupt_seconds},
    {"softirq", &corvane_core_info::dpc_seconds},
};

constexpr family<corvane_core_info> core_frequency = {
    "corvane_cpu_frequency_hertz", "gauge", "Current clock frequency of the CPU.",
    [](const corvane_core_info &c) {
        // Widened before the multiplication: 5000 MHz is 5000000000 Hz, more than 32 bits hold.
        return number(static_cast<uint64_t>(c.frequency_mhz) * 1000000U);
    }};

constexpr family<corvane_mem_info> memory_families[] = {
    {"corvane_memory_total_bytes", "gauge", "Usable physical memory.",
     [](const corvane_mem_info &m) { return number(m.total_physical_bytes); }},
    {"corvane_memory_available_bytes", "gauge", "Physical memory available for new work.",
     [](const corvane_mem_info &m) { return number(m.available_physical_bytes); }},
    {"corvane_memory_commit_limit_bytes", "gauge",
     "Most memory that may be committed to processes.",
     [](const corvane_mem_info &m) { return number(m.total_commit_bytes); }},
    {"corvane_memory_committed_bytes", "gauge", "Memory committed to processes now.",
     [](const corvane_mem_info &m) { return number(m.committed_bytes); }},
    {"corvane_memory_slab_reclaimable_bytes", "gauge", "Kernel slab memory that can be reclaimed.",
     [](const corvane_mem_info &m) { return number(m.pool_paged_bytes); }},
    {"corvane_memory_slab_unreclaimable_bytes", "gauge",
     "Kernel slab memory that cannot be reclaimed.",
     [](const corvane_mem_info &m) { return number(m.pool_nonpaged_bytes); }},
    {"corvane_memory_cache_bytes", "gauge", "Page cache and buffers.",
     [](const corvane_mem_info &m) { return number(m.cache_bytes); }},
    {"corvane_memory_load_ratio", "gauge", "Share of physical memory in use (0 to 1).",
     [](const corvane_mem_info &m) { return number(m.memory_load_percent / 100.0); }},
};

constexpr family<corvane_disk_info> filesystem_families[] = {
    {"corvane_filesystem_size_bytes", "gauge", "Size of the mounted file system.",
     [](const corvane_disk_info &d) { return number(d.total_bytes); }},
    {"corvane_filesystem_avail_bytes", "gauge",
     "Space on the file system available to unprivileged users.",
     [](const corvane_disk_info &d) { return number(d.free_bytes); }},
};

// Host-wide block-device figures: the same on every disk row, written once.
constexpr family<corvane_disk_info> disk_io_families[] = {
    {"corvane_disk_read_bytes_per_second", "gauge", "Bytes read from block devices per second.",
     [](const corvane_disk_info &d) { return number(d.read_bytes_sec); }},
    {"corvane_disk_written_bytes_per_second", "gauge",
     "Bytes written to block devices per second.",
     [](const corvane_disk_info &d) { return number(d.write_bytes_sec); }},
    {"corvane_disk_reads_per_second", "gauge", "Reads completed by block devices per second.",
     [](const corvane_disk_info &d) { return number(d.read_iops); }},
    {"corvane_disk_writes_per_second", "gauge", "Writes completed by block devices per second.",
     [](const corvane_disk_info &d) { return number(d.write_iops); }},
    {"corvane_disk_io_queue_length", "gauge", "Block-device requests in progress.",
     [](const corvane_disk_info &d) { return number(d.queue_length); }},
};

constexpr family<corvane_net_info> network_families[] = {
    {"corvane_network_receive_bytes_per_second", "gauge", "Bytes received per second.",
     [](const corvane_net_info &n) { return number(n.bytes_recv_sec); }},
    {"corvane_network_transmit_bytes_per_second", "gauge", "Bytes sent per second.",
     [](const corvane_net_info &n) { return number(n.bytes_sent_sec); }},
    {"corvane_network_receive_packets_per_second", "gauge", "Packets received per second.",
     [](const corvane_net_info &n) { return number(n.packets_recv_sec); }},
    {"corvane_network_transmit_packets_per_second", "gauge", "Packets sent per second.",
     [](const corvane_net_info &n) { return number(n.packets_sent_sec); }},
    {"corvane_network_receive_errors_total", "counter", "Receive errors since boot.",
     [](const corvane_net_info &n) { return number(n.errors_in); }},
    {"corvane_network_transmit_errors_total", "counter", "Transmit errors since boot.",
     [](const corvane_net_info &n) { return number(n.errors_out); }},
    {"corvane_network_up", "gauge", "1 when the link of the interface is up, else 0.",
     [](const corvane_net_info &n) { return number(n.is_up); }},
};

constexpr family<corvane_sys_info> system_families[] = {
    {"corvane_uptime_seconds", "gauge", "Time since boot.",
     [](const corvane_sys_info &s) { return number(s.uptime_seconds); }},
    {"corvane_processes", "gauge", "Processes.",
     [](const corvane_sys_info &s) { return number(s.process_count); }},
    {"corvane_threads", "gauge", "Threads.",
     [](const corvane_sys_info &s) { return number(s.thread_count); }},
    {"corvane_file_handles", "gauge", "Allocated file handles.",
     [](const corvane_sys_info &s) { return number(s.handle_count); }},
    {"corvane_context_switches_per_second", "gauge", "Context switches per second.",
     [](const corvane_sys_info &s) { return number(s.context_switches_sec); }},
    {"corvane_system_calls_per_second", "gauge",
     "System calls per second, an estimate: twice the context-switch rate.",
     [](const corvane_sys_info &s) { return number(s.system_calls_sec); }},
};

template <typename Record>
void append_single(std::string &out, metrics_format format, const family<Record> &f,
                   const Record &record) {
    append_family(out, format, f.name, f.type, f.help);
    append_sample(out, f.name, {}, f.value(record));
}

// One sample per core, labelled with the core's number.
void append_per_core(std::string &out, metrics_format format,
                     const family<corvane_core_info> &f, const corvane_cpu_info &cpu,
                     unsigned cores) {
    append_family(out, format, f.name, f.type, f.help);
    char id[12]; // a decimal uint32 and its NUL
    // to_chars adds no NUL, so one is stored at the end it returns; append_label_value stops there
    // and does not read what the rest of `id` holds.
    for (unsigned i = 0; i < cores; i++) {
        *std::to_chars(id, id + sizeof id - 1, i).ptr = '\0';
        append_sample(out, f.name, {{"cpu", id, sizeof id}}, f.value(cpu.cores[i]));
    }
}

// One sample per named row, a repeated name written once.
template <typename Row, std::size_t N>
void append_per_row(std::string &out, metrics_format format, const family<Row> &f,
                    const Row *rows, int count, const char *key, const char (Row::*name)[N]) {
    // The header is written even when `count` is 0, so the family then appears with no samples.
    append_family(out, format, f.name, f.type, f.help);
    for (int i = 0; i < count; i++)
        if (!repeats_earlier_row(rows, i, name))
            append_sample(out, f.name, {{key, rows[i].*name, N}}, f.value(rows[i]));
}

} // namespace

// Integers keep their own overload because a trip through double would round 9007199254740993 to
// 9007199254740992.
void append_value(std::string &out, uint64_t value) { append_number(out, number(value)); }

void append_value(std::string &out, double value) { append_number(out, number(value)); }

void append_family_header(std::string &out, metrics_format format, std::string_view name,
                          std::string_view type, std::string_view unit, std::string_view help) {
    // In OpenMetrics, corvane_cpu_seconds_total becomes corvane_cpu_seconds here; the length test
    // keeps a name that is nothing but _total from becoming empty.
    const bool openmetrics = format == metrics_format::openmetrics;
    // OpenMetrics names a counter's family without the _total of its samples,
    // and calls an untyped family unknown.
    if (openmetrics && type == "counter" && name.size() > 6 && name.ends_with("_total"))
        name.remove_suffix(6);
    if (openmetrics && type == "untyped") type = "unknown";
    out += "# HELP ";
    out += name;
    out += ' ';
    // A raw line break would end the HELP line early and a backslash would read as an escape, so
    // both are escaped. The quote is escaped in OpenMetrics alone.
    for (const char c : help) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '"' && openmetrics) out += "\\\"";
        else out += c;
    }
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    // A unit line only where the family's name ends in it, as OpenMetrics asks.
    if (openmetrics && !unit.empty() && name.size() > unit.size() &&
        name.ends_with(unit) && name[name.size() - unit.size() - 1] == '_') {
        // The test above sees the name after _total has been dropped, so unit seconds matches
        // corvane_cpu_seconds; the underscore check refuses a name in which the unit is merely the
        // tail of a longer word.
        out += "# UNIT ";
        out += name;
        out += ' ';
        out += unit;
        out += '\n';
    }
}

void append_label_value(std::string &out, const char *value, std::size_t max_len) {
    // Escaping works on whole pieces: bytes of a longer UTF-8 sequence are all 0x80 or above, so a
    // quote, backslash or line break can occur just as a piece of length 1. Left unescaped, a
    // quote would close the label value early.
    for_each_utf8_piece(value, max_len, [&out](const char *piece, std::size_t n) {
        if (n == 1 && *piece == '\\') out += "\\\\";
        else if (n == 1 && *piece == '"') out += "\\\"";
        else if (n == 1 && *piece == '\n') out += "\\n";
        else out.append(piece, n);
    });
}

void append_utf8(std::string &out, const char *value, std::size_t max_len) {
    for_each_utf8_piece(value, max_len,
                        [&out](const char *piece, std::size_t n) { out.append(piece, n); });
}

void append_metrics(const sample &s, metrics_format format, std::string &out) {
    // Each family is finished before the next begins, because the formats want a family's samples
    // in one group; hence the loops run over families outside and rows inside.
    for (const auto &f : host_families) append_single(out, format, f, s);

    // corvane_cpu_cores above reports core_count as it is, but the loops over cpu.cores stop at
    // CORVANE_MAX_CORES.
    const unsigned cores = std::min<unsigned>(s.cpu.core_count, CORVANE_MAX_CORES);
    append_per_core(out, format, core_usage, s.cpu, cores);
    append_single(out, format, total_usage, s);

    // Written out by hand because its samples carry two labels, cpu and mode, which
    // append_per_core does not offer; 2 cores give 10 samples.
    append_family(out, format, "corvane_cpu_seconds_total", "counter",
                  "CPU time spent in each mode since boot.");
    char id[12]; // a decimal uint32 and its NUL
    for (unsigned i = 0; i < cores; i++) {
        *std::to_chars(id, id + sizeof id - 1, i).ptr = '\0';
        for (const cpu_mode &m : cpu_modes)
            append_sample(out, "corvane_cpu_seconds_total",
                          {{"cpu", id, sizeof id}, {"mode", m.mode, 8}},
                          number(s.cpu.cores[i].*m.seconds));
    }
    append_per_core(out, format, core_frequency, s.cpu, cores);

    for (const auto &f : memory_families) append_single(out, format, f, s.memory);

    const int disks = clamp_count(s.disk_count, CORVANE_MAX_DISKS);
    for (const auto &f : filesystem_families)
        append_per_row(out, format, f, s.disks, disks, "mountpoint", &corvane_disk_info::name);
    for (const auto &f : disk_io_families) {
        append_family(out, format, f.name, f.type, f.help);
        // Row 0 speaks for the host; without a row there is nothing to read, and the header stands
        // alone.
        if (disks > 0) append_sample(out, f.name, {}, f.value(s.disks[0]));
    }

    const int nets = clamp_count(s.net_count, CORVANE_MAX_NETS);
    for (const auto &f : network_families)
        append_per_row(out, format, f, s.nets, nets, "interface", &corvane_net_info::name);

    for (const auto &f : system_families) append_single(out, format, f, s.system);
}

void append_metric(std::string &out, metrics_format format, const char *name, const char *type,
                   const char *help, double value) {
    append_family(out, format, name, type, help);
    append_sample(out, name, {}, number(value));
}

void append_end(metrics_format format, std::string &out) {
    // OpenMetrics requires this marker as the last line, so nothing may be appended after it; the
    // Prometheus format gets nothing.
    if (format == metrics_format::openmetrics) out += "# EOF\n";
}

} // namespace corvane::tool
