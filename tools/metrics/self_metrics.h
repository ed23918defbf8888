// The process_* figures of this process, as the Prometheus client libraries
// export them.
#pragma once

#include <cstdint>

namespace corvane::metrics {

struct self_figures {
    double cpu_seconds = 0; // user and system
    uint64_t resident_bytes = 0;
    uint64_t virtual_bytes = 0;
    uint64_t open_fds = 0;
    uint64_t max_fds = 0;
    bool memory_read = false;
    bool fds_read = false;
};

self_figures read_self();

// Start of this process in seconds since the epoch (boot time and the
// start of /proc/self/stat); 0 where they cannot be read.
double process_start_time();

} // namespace corvane::metrics
