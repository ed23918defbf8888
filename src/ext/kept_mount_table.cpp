/*
 * Hands out descriptors of a procfs mount table, reusing one kept open while the reader recorded
 * at its open still matches. open() duplicates the kept descriptor or opens by path and records
 * the reader anew, and unchanged() makes the same match before it polls. Duplicates share one file
 * offset, so reading through one moves the others.
 */
#include "ext/kept_mount_table.h"

#include "kernel/interrupted.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace corvane::ext {

bool kept_mount_table::reader_now(const kernel_files &files, reader &out) const {
    char root[64];
    if (snprintf(root, sizeof root, "%s/root", process_) >= static_cast<int>(sizeof root)) return false;
    struct statx r {};
    // Flags of 0 follow the root link, so this describes the folder it leads to. Without a mount
    // ID in the mask no reader is known, and nothing is kept.
    if (kernel::statx_at(files.root_fd(), root, 0, STATX_INO | STATX_MNT_ID, r) != 0 ||
        (r.stx_mask & STATX_MNT_ID) == 0)
        return false;
    out = {getpid(), r.stx_mnt_id, uint64_t{r.stx_dev_major} << 32 | r.stx_dev_minor, r.stx_ino};
    return true;
}

bool kept_mount_table::same_reader(const kernel_files &files) const {
    reader now{};
    return slot_.open() && reader_now(files, now) && now == reader_;
}

int kept_mount_table::open(const kernel_files &files, descriptor_budget &budget) {
    if (same_reader(files) && lseek(slot_.fd(), 0, SEEK_SET) == 0) {
        const int fd = fcntl(slot_.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) return fd;
    }
    slot_.release(budget);
    // Whom it is written for, learnt before the open: a change in between
    // makes the next sample open it again.
    reader before{};
    const bool known = budget.limit() > 0 && reader_now(files, before);
    const int fd = files.open(rel_);
    if (known && on_procfs(fd)) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0 && !slot_.keep(copy, budget)) close(copy);
        if (slot_.open()) reader_ = before;
    }
    return fd;
}

bool kept_mount_table::unchanged(const kernel_files &files) {
    if (!same_reader(files)) return false;
    pollfd changed{slot_.fd(), POLLPRI, 0};
    int polled = 0;
    while ((polled = poll(&changed, 1, 0)) < 0 && errno == EINTR) {
    }
    // Both an event and a failed poll count as changed.
    return polled == 0;
}

}  // namespace corvane::ext
