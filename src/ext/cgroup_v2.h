// The files of a cgroup v2 folder: memory, cpu and cpuset, pids, io and the
// cgroup's own pressure.
#ifndef CORVANE_EXT_CGROUP_V2_H
#define CORVANE_EXT_CGROUP_V2_H

#include "corvane_ext.h"
#include "ext/cgroup_files.h"
#include "ext/pressure.h"
#include "ext/storage.h"

namespace corvane::ext {

// cpu.max: "50000 100000", or "max 100000" (limited false).
bool parse_cpu_max(const char *text, uint64_t &quota, bool &limited, uint64_t &period);

// A line of io.stat: "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6";
// the device and the figures it gives into row (present bits), false when
// it names no device.
bool parse_io_stat_line(const char *line, corvane_ext_cgroup_io &row);

// The figures of each controller into the record (io: false when memory
// ran out).
void read_v2_memory(folder_reader &reader, const cgroup_folder &folder, corvane_ext_cgroup &out);
void read_v2_cpu(folder_reader &reader, const cgroup_folder &folder, corvane_ext_cgroup &out);
// pids.current and pids.max, alike in v1.
void read_pids(folder_reader &reader, const cgroup_folder &folder, corvane_ext_cgroup &out);
bool read_v2_io(folder_reader &reader, const cgroup_folder &folder, table<corvane_ext_cgroup_io> &rows);
// The folder's pressure files, by corvane_ext_pressure_resource.
constexpr const char *k_cgroup_pressure_files[k_pressure_resources] = {"cpu.pressure", "memory.pressure",
                                                                       "io.pressure", "irq.pressure"};
void read_v2_pressure(folder_reader &reader, const cgroup_folder &folder,
                      corvane_ext_pressure (&out)[k_pressure_resources]);

// The folder's cpuset file (a CPU list) as the record's cpuset_cpus and
// its count; false when memory ran out.
bool read_cpuset(folder_reader &reader, const cgroup_folder &folder, const char *name, corvane_ext_cgroup &out);

}  // namespace corvane::ext

#endif
