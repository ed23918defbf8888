// Finding the caller's own cgroup: the lines of /proc/self/cgroup and
// /proc/self/mountinfo, and the folder they name together.
#ifndef CORVANE_EXT_CGROUP_LOCATE_H
#define CORVANE_EXT_CGROUP_LOCATE_H

#include "ext/mountinfo.h"

#include <cstddef>
#include <cstdint>

namespace corvane::ext {

// A line of /proc/self/cgroup ("4:memory:/user.slice", "0::/"), in place.
struct proc_cgroup_line {
    uint64_t hierarchy;
    const char *controllers; // "cpu,cpuacct", "name=systemd"; "" for v2
    const char *path;
};
bool parse_proc_cgroup_line(char *line, proc_cgroup_line &out);

// The folder of the cgroup path (as /proc/self/cgroup gives it) in a mount
// of its hierarchy at mount_point whose root field is mount_root, relative
// to the handle's root (no leading slash), into out. The part of path
// below mount_root is added to the mount point, so a path equal to the
// root is the mount point itself; ancestors counts its components, the
// parents visible under the mount. False when the mount does not show the
// path (a path outside its root: "/docker/b" in a mount of "/docker/a", or
// "/" in a mount whose root is "/.." as a cgroup namespace sees one made
// outside it) or out has no room.
bool join_cgroup_folder(const char *mount_point, const char *mount_root, const char *path, char *out, size_t cap,
                        size_t &ancestors);

// The CORVANE_EXT_CGROUP_LXCFS_* bit of a file LXCFS serves when mounted
// at mount_point; 0 for any other.
uint32_t lxcfs_bit(const char *mount_point);

}  // namespace corvane::ext

#endif
