// A mount table of procfs (mountinfo, mounts) kept open between samples.
// The kernel writes the table for the mount namespace and the root of the
// process as they were when it was opened, anew at each read from its
// start, and poll(2) of it gives POLLPRI once after each change of that
// namespace's mounts (mount, umount, remount, move, propagation into it).
// What poll(2) does not report: a folder above a mount point renamed, a
// mount's root folder renamed within its file system, and superblock
// options changed by fsconfig(2) or by a remount in another namespace
// (the text then differs with no POLLPRI).
#ifndef CORVANE_EXT_KEPT_MOUNT_TABLE_H
#define CORVANE_EXT_KEPT_MOUNT_TABLE_H

#include "ext/family.h"
#include "ext/kept_descriptors.h"

#include <sys/types.h>

#include <cstdint>

namespace corvane::ext {

class kept_mount_table {
public:
    // The table rel below the root ("proc/self/mountinfo", "proc/mounts"),
    // of the process whose folder is process ("proc/self", "proc/1").
    kept_mount_table(const char *rel, const char *process) : rel_(rel), process_(process) {}
    kept_mount_table(const kept_mount_table &) = delete;
    kept_mount_table &operator=(const kept_mount_table &) = delete;

    // A descriptor to read the table from its start now, the caller's to
    // close: a duplicate of the kept one while it shows what a new one
    // would (this process kept it, and the table's process has the same
    // root, so the same mount namespace, as at its open), else opened by path, a
    // duplicate kept where it is on procfs and the budget allows. -1 with
    // errno set.
    int open(const kernel_files &files, descriptor_budget &budget);
    // Whether the table read through open() last is as it was: it was kept
    // and shows what a new one would, and poll(2) has reported no change
    // since (a change reported is taken: the caller reads again).
    bool unchanged(const kernel_files &files);
    bool kept() const { return slot_.open(); }
    // Closes the kept descriptor.
    void release(descriptor_budget &budget) { slot_.release(budget); }

private:
    // Whom the kernel writes the table for: the root of the table's process
    // (its mount and folder), and the process that keeps it (a child after
    // fork(2) shares the descriptor and its poll(2) state, so it opens its
    // own). The root's mount says the mount namespace too: a process that
    // enters another one gets that one's root, a mount of its own, and the
    // kept descriptor holds the old root's mount, so that its ID is not
    // given to another while it is kept.
    struct reader {
        pid_t pid;
        uint64_t root_mount, root_device, root_inode;
        bool operator==(const reader &o) const {
            return pid == o.pid && root_mount == o.root_mount && root_device == o.root_device &&
                   root_inode == o.root_inode;
        }
    };
    bool reader_now(const kernel_files &files, reader &out) const;
    bool same_reader(const kernel_files &files) const;

    const char *rel_;
    const char *process_;
    kept_slot slot_{};
    reader reader_{};
};

}  // namespace corvane::ext

#endif
