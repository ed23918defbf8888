// The line that says what the caller's cgroup leaves it, for `corvane top`
// (and, once the exporter serves these figures, the page):
//   "container: 2.0 of 15 CPUs (cpu.max), 512 MiB of 23.5 GiB (memory.max), throttled 12 %"
#pragma once

#include <corvane_ext.h>

#include <string>

namespace corvane::tool {

// The line for a cgroup record; empty (no line) unless a limit binds, a CPU
// quota or cpuset below the online CPUs or a memory limit below MemTotal,
// or LXCFS serves /proc. Each limit is named by its file, as cgroup v2 (the
// version is V2) or v1 calls it. The throttled share is the share of CPU
// periods throttled since `before`, the record one refresh earlier; without
// one (or after a reset of the counters) it is left out.
std::string container_line(const corvane_ext_cgroup &now, const corvane_ext_cgroup *before = nullptr);

// Bytes in binary units, as the line writes them: "512 MiB", "23.5 GiB".
std::string binary_bytes(double bytes);

} // namespace corvane::tool
