// The files of cgroup v1 controllers: memory, cpu, cpuacct and blkio (pids
// and cpuset files are read as v2's).
#ifndef CORVANE_EXT_CGROUP_V1_H
#define CORVANE_EXT_CGROUP_V1_H

#include "corvane_ext.h"
#include "ext/cgroup_files.h"
#include "ext/storage.h"

namespace corvane::ext {

enum class blkio_operation { read, write, sync, async, discard, total, other };

// A line of blkio.throttle.io_service_bytes or io_serviced: "8:0 Read 4096";
// false for the closing "Total 4096" and anything else.
bool parse_blkio_line(const char *line, uint32_t &major, uint32_t &minor, blkio_operation &operation,
                      uint64_t &value);

void read_v1_memory(folder_reader &reader, const cgroup_folder &folder, corvane_ext_cgroup &out);
// cpu (quota, throttling) and cpuacct (usage); either may be closed.
void read_v1_cpu(folder_reader &reader, const cgroup_folder &cpu, const cgroup_folder &cpuacct,
                 corvane_ext_cgroup &out);
// false when memory ran out
bool read_v1_blkio(folder_reader &reader, const cgroup_folder &folder, table<corvane_ext_cgroup_io> &rows);

}  // namespace corvane::ext

#endif
