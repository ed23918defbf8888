// The cgroup family's parsers, one target each (CORVANE_FUZZ_PARSER picks
// the parser, CORVANE_FUZZ_FIXTURE and CORVANE_FUZZ_FILE the file of a
// fixture tree the input becomes): the input goes to the parser as a
// string, then through a handle as that file. Whatever the text, the
// parser marks only what it found, and the handle's record keeps its rules:
// only known bits, 0 in every field whose bit is clear, effective values
// within what the host has, a status that agrees with the accessors.
#include "corvane_ext.h"
#include "ext/cgroup_derived.h"
#include "ext/cgroup_files.h"
#include "ext/cgroup_locate.h"
#include "ext/cgroup_v1.h"
#include "ext/cgroup_v2.h"
#include "kernel/cpu_list.h"
#include "ext_handle.h"
#include "require.h"
#include "scratch_tree.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

enum parser { mountinfo, proc_cgroup, limit, cpu_max, keyed, io_stat, blkio, cpu_list };

using record = corvane_ext_cgroup;

constexpr uint64_t k_record_bits = 0xFFFFFFFFu;
constexpr uint64_t k_io_bits = CORVANE_EXT_CGROUP_IO_BYTES | CORVANE_EXT_CGROUP_IO_OPERATIONS |
                               CORVANE_EXT_CGROUP_IO_DISCARDS | CORVANE_EXT_CGROUP_IO_DEVICE;

// Each line of text, NUL-terminated in a copy, to fn.
template <typename F>
void each_line(const std::string &text, F &&fn) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        fn(line.data());
        at = end + 1;
    }
}

std::string check_parser(const std::string &text) {
    switch (CORVANE_FUZZ_PARSER) {
    case mountinfo: {
        std::string broken;
        each_line(text, [&](char *line) {
            corvane::ext::mountinfo_line m{};
            if (!corvane::ext::parse_mountinfo_line(line, m)) return;
            if (m.fs_root.text == nullptr || m.mount_point.text == nullptr || m.type.text == nullptr ||
                m.super_options.text == nullptr)
                broken = "a parsed line without its fields";
            char folder[256];
            size_t ancestors = 0;
            if (corvane::ext::join_cgroup_folder(m.mount_point.text, m.fs_root.text, "/a/b", folder, sizeof folder, ancestors) &&
                (folder[0] == '/' || strstr(folder, "/../") != nullptr || ancestors > 2))
                broken = "a folder outside the mount";
        });
        return broken;
    }
    case proc_cgroup: {
        std::string broken;
        each_line(text, [&](char *line) {
            corvane::ext::proc_cgroup_line l{};
            if (corvane::ext::parse_proc_cgroup_line(line, l) && l.path[0] != '/') broken = "a path not absolute";
        });
        return broken;
    }
    case limit: {
        uint64_t value = 1;
        const auto kind = corvane::ext::parse_limit(text.c_str(), value);
        if (kind != corvane::ext::limit_text::limited && value != 0) return "a value without a limit";
        if (kind == corvane::ext::limit_text::limited && value >= corvane::ext::k_v1_unlimited)
            return "the unlimited value as a limit";
        return "";
    }
    case cpu_max: {
        uint64_t quota = 1, period = 1;
        bool limited = true;
        const bool ok = corvane::ext::parse_cpu_max(text.c_str(), quota, limited, period);
        if (!ok && (quota != 0 || period != 0 || limited)) return "values of no text";
        if (ok && period == 0) return "a period of 0";
        if (!limited && quota != 0) return "a quota without a limit";
        return "";
    }
    case keyed: {
        struct two {
            uint64_t a = 0, b = 0;
        } out;
        constexpr corvane::ext::keyed_field<two> fields[] = {{"anon", &two::a, 1, 1}, {"usage_usec", &two::b, 2, 1000}};
        uint64_t present = 0;
        corvane::ext::parse_keyed(text.c_str(), fields, out, present);
        if ((present & ~uint64_t{3}) != 0 || ((present & 1) == 0 && out.a != 0) || ((present & 2) == 0 && out.b != 0))
            return "a field not found, yet filled";
        return "";
    }
    case io_stat: {
        std::string broken;
        each_line(text, [&](char *line) {
            corvane_ext_cgroup_io row{};
            const bool ok = corvane::ext::parse_io_stat_line(line, row);
            if ((row.present & ~k_io_bits) != 0 || (!ok && row.present != 0)) broken = "bits of no field";
        });
        return broken;
    }
    case blkio: {
        std::string broken;
        each_line(text, [&](char *line) {
            uint32_t major = 1, minor = 1;
            corvane::ext::blkio_operation op{};
            uint64_t value = 1;
            if (!corvane::ext::parse_blkio_line(line, major, minor, op, value) && (major | minor | value) != 0)
                broken = "values of no line";
        });
        return broken;
    }
    case cpu_list: {
        uint64_t count = 7;
        if (!corvane::kernel::count_cpu_list(text.c_str(), count) && count != 0 && count != 7)
            return "a count of no list";
        return "";
    }
    }
    return "";
}

struct bit_field {
    uint64_t bit;
    uint64_t record::*value;
};

constexpr bit_field k_fields[] = {
    {CORVANE_EXT_CGROUP_MEMORY_USAGE, &record::memory_usage_bytes},
    {CORVANE_EXT_CGROUP_MEMORY_LIMIT, &record::memory_limit_bytes},
    {CORVANE_EXT_CGROUP_MEMORY_HIGH, &record::memory_high_bytes},
    {CORVANE_EXT_CGROUP_SWAP_USAGE, &record::swap_usage_bytes},
    {CORVANE_EXT_CGROUP_SWAP_LIMIT, &record::swap_limit_bytes},
    {CORVANE_EXT_CGROUP_MEMORY_ANON, &record::memory_anon_bytes},
    {CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE, &record::memory_inactive_file_bytes},
    {CORVANE_EXT_CGROUP_CPU_QUOTA, &record::cpu_quota_us},
    {CORVANE_EXT_CGROUP_CPU_PERIOD, &record::cpu_period_us},
    {CORVANE_EXT_CGROUP_CPUSET, &record::cpuset_cpu_count},
    {CORVANE_EXT_CGROUP_CPU_USAGE, &record::cpu_usage_ns},
    {CORVANE_EXT_CGROUP_PIDS_MAX, &record::pids_max},
    {CORVANE_EXT_CGROUP_ONLINE_CPUS, &record::online_cpu_count},
    {CORVANE_EXT_CGROUP_MEMTOTAL, &record::memtotal_bytes},
    {CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY, &record::effective_memory_bytes},
    {CORVANE_EXT_CGROUP_WORKING_SET, &record::working_set_bytes},
};

std::string check_record(const record &r) {
    if ((r.present & ~k_record_bits) != 0) return "a bit of no field";
    for (const bit_field &f : k_fields)
        if ((r.present & f.bit) == 0 && r.*f.value != 0) return "a value of a field not present";
    if ((r.present & CORVANE_EXT_CGROUP_CPU_QUOTA) != 0 && r.cpu_period_us == 0) return "a quota without a period";
    if ((r.present & CORVANE_EXT_CGROUP_EFFECTIVE_CPUS) != 0) {
        if (!(r.effective_cpus > 0) && r.cpu_quota_us != 0) return "no CPUs left by a quota above 0";
        if (!std::isfinite(r.effective_cpus) || r.effective_cpus < 0) return "effective CPUs not a finite count";
        if ((r.present & CORVANE_EXT_CGROUP_ONLINE_CPUS) != 0 && r.effective_cpus_bound != CORVANE_EXT_CGROUP_BOUND_LXCFS &&
            r.effective_cpus > static_cast<double>(r.online_cpu_count))
            return "more effective CPUs than online ones";
    }
    if ((r.present & CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY) != 0 && (r.present & CORVANE_EXT_CGROUP_MEMTOTAL) != 0 &&
        r.effective_memory_bytes > r.memtotal_bytes)
        return "more effective memory than MemTotal";
    if ((r.present & CORVANE_EXT_CGROUP_WORKING_SET) != 0 && r.working_set_bytes > r.memory_usage_bytes)
        return "a working set above the usage";
    if ((r.present & CORVANE_EXT_CGROUP_THROTTLED_SHARE) != 0 && (!std::isfinite(r.throttled_share) || r.throttled_share < 0))
        return "a throttled share that is not a finite share";
    if ((r.present & CORVANE_EXT_CGROUP_CPUSET) != 0 && r.cpuset_cpus == nullptr) return "a cpuset without its text";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    corvane::fuzz::require(check_parser(text), "of the parser");

    static const std::string &root = corvane::fuzz::scratch_tree(CORVANE_FUZZ_FIXTURE);
    corvane::fuzz::write_file(root + "/" CORVANE_FUZZ_FILE, text);
    corvane_ext *handle = corvane::fuzz::sampled_handle(corvane::fuzz::ext_options(root, CORVANE_EXT_CGROUP));
    record r{};
    const int rc = corvane_ext_get_cgroup(handle, &r, sizeof r);
    const corvane_ext_status status = corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_CGROUP);
    if ((rc == 0) != (status == CORVANE_EXT_READ)) corvane::fuzz::require("record and status disagree", "");
    corvane::fuzz::require(check_record(r), "of the record");
    const size_t rows = corvane_ext_cgroup_io_count(handle);
    if (rc != 0 && rows != 0) corvane::fuzz::require("rows of a family not read", "");
    for (size_t i = 0; i < rows; i++) {
        corvane_ext_cgroup_io row{};
        if (corvane_ext_get_cgroup_io_row(handle, i, &row, sizeof row) != 0) corvane::fuzz::require("a row lost", "");
        if ((row.present & ~k_io_bits) != 0) corvane::fuzz::require("a bit of no field", "of an io row");
        if (((row.present & CORVANE_EXT_CGROUP_IO_DEVICE) != 0) != (row.device != nullptr))
            corvane::fuzz::require("a device name and its bit disagree", "of an io row");
    }
    for (int resource = 0; resource < 4; resource++) {
        corvane_ext_pressure p{};
        const int got = corvane_ext_get_cgroup_pressure(handle, resource, &p, sizeof p);
        if ((got == 0) != (p.present != 0)) corvane::fuzz::require("pressure and its result disagree", "");
    }
    // The handle reads what the parser reads, where the file is the one
    // figure the record takes from it.
    if (rc == 0 && size < 1000 && memchr(data, '\0', size) == nullptr) {
        if (CORVANE_FUZZ_PARSER == cpu_list) {
            uint64_t count = 0;
            std::string line = text.substr(0, text.find('\n'));
            if (corvane::kernel::count_cpu_list(line.c_str(), count) && r.cpuset_cpu_count != count)
                corvane::fuzz::require("the handle and the parser disagree", "on the cpuset");
        }
    }
    corvane_ext_close(handle);
    return 0;
}
