#include "ext/kept_descriptors.h"

#include "kernel/interrupted.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace corvane::ext {

bool descriptor_budget::may_keep_below(int dir) const {
    if (any_filesystem_) return dir >= 0;
    struct statfs fs;
    if (dir < 0 || kernel::statfs_of(dir, fs) != 0) return false;
    switch (fs.f_type) {
    case SYSFS_MAGIC:
    case PROC_SUPER_MAGIC:
    // cgroupfs (v1 and v2) is kernfs, as sysfs is: a read from offset 0
    // makes the record anew, and a removed cgroup's files answer ENODEV.
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: return true;
    default: return false;
    }
}

bool on_procfs(int fd) {
    struct statfs fs;
    return fd >= 0 && kernel::statfs_of(fd, fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

void kept_slot::release(descriptor_budget &budget) {
    if (held == 0) return;
    close(fd());
    held = 0;
    budget.give_back();
}

kept_read read_through(kept_slot &slot, int dir, const char *rel, bool keep, descriptor_budget &budget, char *buf,
                       size_t cap, kernel::record_end end) {
    if (slot.open()) {
        if (kernel::reread_small_file(slot.fd(), buf, cap, end)) return kept_read::read;
        slot.release(budget);
        return kept_read::lost;
    }
    const int fd = kernel::open_at(dir, rel, O_RDONLY);
    if (fd < 0) return kept_read::unreadable;
    if (!kernel::reread_small_file(fd, buf, cap, end)) {
        close(fd);
        return kept_read::unreadable;
    }
    if (!keep || !slot.keep(fd, budget)) close(fd);
    return kept_read::read;
}

}  // namespace corvane::ext
