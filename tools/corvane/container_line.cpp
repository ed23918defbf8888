/*
 * Turns a cgroup record into one line of text. container_line first decides whether there is
 * anything to say, then joins the CPU, memory and throttling parts; a part with no data comes back
 * empty and is dropped. Each limit part finds the file of its bound in a table, and a bound
 * without a row there reads as "no limit". Nothing is kept between calls, so throttling needs the
 * caller's earlier record.
 */
#include "container_line.h"

#include <cmath>
#include <cstdio>

namespace corvane::tool {

namespace {

// True only when all of `bits` are set, so that throttled_part can ask for two at once.
bool has(const corvane_ext_cgroup &g, uint64_t bits) { return (g.present & bits) == bits; }

// The file of a bound, by cgroup version: {v2, v1}.
struct bound_file {
    corvane_ext_cgroup_bound bound;
    const char *v2, *v1;
};

// NONE and HOST have no row on purpose: file_of then returns null, which the parts word as no
// limit.
constexpr bound_file k_bound_files[] = {
    {CORVANE_EXT_CGROUP_BOUND_CPUSET, "cpuset.cpus.effective", "cpuset.effective_cpus"},
    {CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA, "cpu.max", "cpu.cfs_quota_us"},
    {CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT, "memory.max", "memory.limit_in_bytes"},
    {CORVANE_EXT_CGROUP_BOUND_LXCFS, "lxcfs", "lxcfs"},
};

// Any version but V2, hybrid included, gets the v1 name.
const char *file_of(uint32_t bound, uint32_t version) {
    for (const bound_file &f : k_bound_files)
        if (f.bound == bound) return version == CORVANE_EXT_CGROUP_V2 ? f.v2 : f.v1;
    return nullptr;
}

// "2.0", "0.5", "0.25": one decimal, two where one would round.
std::string cpus_text(double cpus) {
    char text[32];
    // 0.5 gives 5.0, a whole number of tenths, so "0.5"; 0.25 gives 2.5, so "0.25". The tolerance
    // absorbs floating-point error.
    const bool tenths = std::fabs(cpus * 10.0 - std::round(cpus * 10.0)) < 1e-9;
    snprintf(text, sizeof text, tenths ? "%.1f" : "%.2f", cpus);
    return text;
}

std::string cpu_part(const corvane_ext_cgroup &g) {
    if (!has(g, CORVANE_EXT_CGROUP_EFFECTIVE_CPUS)) return "";
    const char *file = file_of(g.effective_cpus_bound, g.version);
    if (file == nullptr) return "no CPU limit";
    // A quota is a share of CPU time; a cpuset and LXCFS count whole CPUs.
    std::string text = g.effective_cpus_bound == CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA
                           ? cpus_text(g.effective_cpus)
                           : std::to_string(std::llround(g.effective_cpus));
    if (g.effective_cpus_bound != CORVANE_EXT_CGROUP_BOUND_LXCFS && has(g, CORVANE_EXT_CGROUP_ONLINE_CPUS))
        text += " of " + std::to_string(g.online_cpu_count);
    return text + " CPUs (" + file + ")";
}

std::string memory_part(const corvane_ext_cgroup &g) {
    if (!has(g, CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY)) return "";
    const char *file = file_of(g.effective_memory_bound, g.version);
    if (file == nullptr) return "no memory limit";
    std::string text = binary_bytes(static_cast<double>(g.effective_memory_bytes));
    if (g.effective_memory_bound != CORVANE_EXT_CGROUP_BOUND_LXCFS && has(g, CORVANE_EXT_CGROUP_MEMTOTAL))
        text += " of " + binary_bytes(static_cast<double>(g.memtotal_bytes));
    return text + " (" + file + ")";
}

// Throttled periods of those since `before`, under a quota.
std::string throttled_part(const corvane_ext_cgroup &now, const corvane_ext_cgroup *before) {
    constexpr uint64_t needed = CORVANE_EXT_CGROUP_CPU_QUOTA | CORVANE_EXT_CGROUP_CPU_THROTTLING;
    if (before == nullptr || !has(now, needed) || !has(*before, CORVANE_EXT_CGROUP_CPU_THROTTLING)) return "";
    // A counter that went backwards would wrap the unsigned subtractions below to huge values.
    if (now.cpu_periods < before->cpu_periods || now.cpu_throttled_periods < before->cpu_throttled_periods)
        return "";
    const uint64_t periods = now.cpu_periods - before->cpu_periods;
    const uint64_t throttled = now.cpu_throttled_periods - before->cpu_throttled_periods;
    // 30 throttled of 250 periods give 12 %; no new period gives 0 % instead of a division by
    // zero.
    const double percent = periods == 0 ? 0.0 : 100.0 * static_cast<double>(throttled) / static_cast<double>(periods);
    char text[32];
    snprintf(text, sizeof text, "throttled %.0f %%", percent);
    return text;
}

bool binds(uint32_t bound) {
    return bound != CORVANE_EXT_CGROUP_BOUND_NONE && bound != CORVANE_EXT_CGROUP_BOUND_HOST;
}

} // namespace

std::string binary_bytes(double bytes) {
    constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t unit = 0;
    // Stops at the last unit, so the index stays inside the table.
    while (bytes >= 1024.0 && unit + 1 < sizeof units / sizeof *units) {
        bytes /= 1024.0;
        unit++;
    }
    char text[32];
    // From 99.95 on, one decimal would print "100.0", so whole numbers take over: 512 MiB, but
    // 23.5 GiB.
    snprintf(text, sizeof text, unit == 0 || bytes >= 99.95 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string container_line(const corvane_ext_cgroup &now, const corvane_ext_cgroup *before) {
    const bool cpus = has(now, CORVANE_EXT_CGROUP_EFFECTIVE_CPUS) && binds(now.effective_cpus_bound);
    const bool memory = has(now, CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY) && binds(now.effective_memory_bound);
    // One binding limit is enough; the other resource may then still add its "no limit" text.
    if (!cpus && !memory && now.lxcfs == 0) return "";
    std::string line = "container:";
    const char *separator = " ";
    for (const std::string &part : {cpu_part(now), memory_part(now), throttled_part(now, before)}) {
        if (part.empty()) continue;
        line += separator + part;
        separator = ", ";
    }
    return line;
}

} // namespace corvane::tool
