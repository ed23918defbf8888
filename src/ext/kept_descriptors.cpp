#include "ext/kept_descriptors.h"

#include "kernel/interrupted.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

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

namespace {

// Errors of a read that say the figure is not there now, not that the
// object went away (which is ENODEV): a down link's speed, duplex and
// carrier answer EINVAL until it is up again. ENOTSUPP is the kernel's
// own 524, which drivers' show functions may pass out.
bool absent_for_now(int error) { return error == EINVAL || error == EOPNOTSUPP || error == ENODATA || error == 524; }

}  // namespace

kept_read read_through(kept_slot &slot, int dir, const char *rel, bool keep, descriptor_budget &budget, char *buf,
                       size_t cap, kernel::record_end end) {
    if (slot.open()) {
        if (kernel::reread_small_file(slot.fd(), buf, cap, end)) return kept_read::read;
        if (absent_for_now(errno)) return kept_read::unreadable;  // asked again next time
        slot.release(budget);
        return kept_read::lost;
    }
    const int fd = kernel::open_at(dir, rel, O_RDONLY);
    if (fd < 0) return kept_read::unreadable;
    if (!kernel::reread_small_file(fd, buf, cap, end)) {
        // Kept all the same where the figure is only absent for now, so the
        // next sample asks again without opening it.
        if (!(keep && absent_for_now(errno) && slot.keep(fd, budget))) close(fd);
        return kept_read::unreadable;
    }
    if (!keep || !slot.keep(fd, budget)) close(fd);
    return kept_read::read;
}

}  // namespace corvane::ext
