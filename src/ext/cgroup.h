// The cgroup family: the caller's own cgroup, found through
// proc/self/cgroup and proc/self/mountinfo, read from its v1 controllers or
// its v2 folder, with what the host has and what that leaves the caller.
#ifndef CORVANE_EXT_CGROUP_H
#define CORVANE_EXT_CGROUP_H

#include "corvane_ext.h"
#include "ext/cgroup_files.h"
#include "ext/cgroup_locate.h"
#include "ext/family.h"
#include "ext/pressure.h"
#include "ext/storage.h"

#include <cstddef>

namespace corvane::ext {

// The controllers read, and the v2 hierarchy.
enum cgroup_controller : size_t {
    k_memory_controller,
    k_cpu_controller,
    k_cpuacct_controller,
    k_cpuset_controller,
    k_pids_controller,
    k_blkio_controller,
    k_unified_hierarchy,
    k_controller_count
};

struct cgroup_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_CGROUP;
    static constexpr char name[] = "cgroup";

    corvane_ext_cgroup record{};
    corvane_ext_pressure pressure[k_pressure_resources]{};
    table<corvane_ext_cgroup_io> io;
    bool sample(family_sample &sample);

private:
    // What proc/self/cgroup and proc/self/mountinfo say; false when
    // memory ran out. A failure is said on the sample.
    bool locate(family_sample &sample);
    bool read_paths(family_sample &sample);
    bool read_mounts(family_sample &sample);

    const char *paths_[k_controller_count] = {};  // as proc/self/cgroup gives them
    bool v1_mounted_[k_controller_count] = {};  // a v1 mount of the controller, shown or not
    bool v2_mounted_ = false;
    // The folder a controller's figures come from: its v1 folder, or the
    // v2 one where no v1 mount has the controller; may be closed.
    const cgroup_folder &source(cgroup_controller c) const;
    bool take_mount(family_sample &sample, const mountinfo_line &mount, cgroup_controller c);
    void forget();
    void read_memory(folder_reader &reader);
    bool read_cpu(folder_reader &reader);  // and the cpuset; false when memory ran out
    bool read_io(folder_reader &reader);
    cgroup_folder folders_[k_controller_count];
    // A mountinfo line: two escaped paths of up to 4096 bytes and the rest.
    char line_[40960] = {};
    char folder_[8192] = {};
};

}  // namespace corvane::ext

#endif
