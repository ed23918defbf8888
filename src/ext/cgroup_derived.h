// What the host has (online CPUs, MemTotal, the CPUs /proc shows under
// LXCFS), the names of block devices, and the values derived from the
// cgroup's: effective CPUs and memory, working set, throttled share.
#ifndef CORVANE_EXT_CGROUP_DERIVED_H
#define CORVANE_EXT_CGROUP_DERIVED_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/kept_descriptors.h"
#include "ext/storage.h"

namespace corvane::ext {

// The CPUs as /proc shows them where LXCFS serves it.
struct shown_cpus {
    bool known = false;
    uint64_t count = 0;
};

// The host's files read each sample, kept open (a file on procfs or sysfs
// itself: not one LXCFS serves over /proc) when the handle keeps any.
struct kept_host_files {
    kept_descriptor online;
    kept_descriptor meminfo;
    void release() {
        online.reset();
        meminfo.reset();
    }
};

// The online CPUs and MemTotal into the record, and the CPUs LXCFS shows
// (by its lxcfs bits); through kept descriptors when kept is given.
void read_host(family_sample &sample, corvane_ext_cgroup &out, shown_cpus &lxcfs_cpus,
               kept_host_files *kept = nullptr);

// Each row's device name, from sys/dev/block/MAJ:MIN/uevent, else
// proc/partitions; false when memory ran out.
bool name_devices(family_sample &sample, table<corvane_ext_cgroup_io> &rows);

// The derived fields of a record whose measured ones are filled.
void derive(corvane_ext_cgroup &out, const shown_cpus &lxcfs_cpus);

}  // namespace corvane::ext

#endif
