// The cgroup family: the caller's own cgroup, found through
// proc/self/cgroup and proc/self/mountinfo, read from its v1 controllers or
// its v2 folder, with what the host has and what that leaves the caller.
#ifndef CORVANE_EXT_CGROUP_H
#define CORVANE_EXT_CGROUP_H

#include "corvane_ext.h"
#include "ext/cgroup_derived.h"
#include "ext/cgroup_files.h"
#include "ext/cgroup_locate.h"
#include "ext/family.h"
#include "ext/kept_mount_table.h"
#include "ext/pressure.h"
#include "ext/storage.h"

#include <sys/types.h>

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

    cgroup_family() = default;
    cgroup_family(const cgroup_family &) = delete;
    cgroup_family &operator=(const cgroup_family &) = delete;
    ~cgroup_family();

    // Descriptors kept between samples (for tests).
    size_t kept_file_count() const { return files_.open_count(); }
    bool location_kept() const { return location_.kept; }

private:
    // With descriptors kept: where the group is, as the last sample found
    // it, proved again at each sample (the same mount and cgroup
    // namespaces, a mount table unchanged since, the same text of
    // proc/self/cgroup, each folder's path leading to the folder opened).
    struct kept_location {
        bool kept = false;  // the folders' descriptors are kept, and all below holds
        kept_slot proc_cgroup{};
        pid_t pid = 0;  // the process that opened the kept proc/self/cgroup
        dev_t cgroup_ns_device = 0;
        ino_t cgroup_ns = 0;
        size_t folders_taken = 0;  // kept in the budget
        uint32_t lxcfs = 0;
        char text[8192] = {};  // proc/self/cgroup
    };

    // One pass over the files; lost is set when a kept descriptor failed.
    bool sample_once(family_sample &sample, bool &lost);
    // What proc/self/cgroup and proc/self/mountinfo say; false when
    // memory ran out. A failure is said on the sample.
    bool locate(family_sample &sample);
    bool read_paths(family_sample &sample);
    bool parse_paths(char *line);
    bool read_mounts(family_sample &sample);
    bool location_holds(const family_sample &sample);
    static bool cgroup_namespace(const family_sample &sample, dev_t &device, ino_t &inode);
    // Whether the folder's path leads to it still.
    static bool leads_to(const family_sample &sample, const cgroup_folder &folder);
    int open_mounts(const family_sample &sample);
    bool take_mount_line(family_sample &sample, char *line);
    void forget_files_elsewhere();
    void keep_location(const family_sample &sample);
    void forget_location();

    const char *paths_[k_controller_count] = {};  // as proc/self/cgroup gives them
    bool v1_mounted_[k_controller_count] = {};  // a v1 mount of the controller, shown or not
    bool v2_mounted_ = false;
    // The folder a controller's figures come from: its v1 folder, or the
    // v2 one where no v1 mount has the controller; may be closed.
    const cgroup_folder &source(cgroup_controller c) const;
    bool take_mount(family_sample &sample, const mountinfo_line &mount, cgroup_controller c);
    void clear_figures();
    void read_memory(folder_reader &reader);
    bool read_cpu(folder_reader &reader);  // and the cpuset; false when memory ran out
    bool read_io(folder_reader &reader);
    cgroup_folder folders_[k_controller_count];
    string_store location_strings_;  // paths_ and the folders' names, until the next locate
    kept_location location_;
    // proc/self/mountinfo, on procfs only: poll(2) says whether it changed.
    kept_mount_table mounts_{"proc/self/mountinfo", "proc/self"};
    kept_cgroup_files files_;
    kept_host_files host_;
    // The folder each controller's kept files were opened in.
    struct folder_identity {
        dev_t device;
        ino_t inode;
        size_t ancestors;
        bool set;
    };
    folder_identity identities_[k_controller_count] = {};
    descriptor_budget *budget_ = nullptr;
    // A mountinfo line: two escaped paths of up to 4096 bytes and the rest.
    char line_[40960] = {};
    char folder_[8192] = {};
};

}  // namespace corvane::ext

#endif
