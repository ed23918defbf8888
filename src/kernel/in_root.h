// Opening a path below a folder as if that folder were "/": absolute links
// and ".." stay below it, as for a host's files mounted at /host.
#ifndef CORVANE_KERNEL_IN_ROOT_H
#define CORVANE_KERNEL_IN_ROOT_H

namespace corvane::kernel {

enum class confine {
    in_root,  // resolved as if the folder were "/" (openat2 RESOLVE_IN_ROOT)
    beneath   // and refused where it would leave the folder (RESOLVE_BENEATH)
};

// An O_PATH descriptor of path below dir; flags may add O_DIRECTORY. Magic
// links (/proc/PID/fd/N) are refused. Without openat2 (Linux before 5.6,
// and under valgrind), by a walk of each name (open_in_root_by_walk). -1
// with errno set.
int open_in_root(int dir, const char *path, int flags, confine how = confine::in_root);

// The walk that stands for openat2 RESOLVE_IN_ROOT: ".." stops at the root,
// absolute links start again from it, 40 links at most.
int open_in_root_by_walk(int dir, const char *path);

}  // namespace corvane::kernel

#endif
