#include "ext/family.h"

#include "kernel/file_reading.h"
#include "kernel/in_root.h"
#include "kernel/interrupted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

namespace corvane::ext {

int kernel_files::open(const char *rel) const { return kernel::open_at(root_fd_, rel, O_RDONLY); }

int kernel_files::open_folder(const char *rel) const { return kernel::open_in_root(root_fd_, rel, O_DIRECTORY); }

bool family_sample::read_kept(kept_descriptor &kept, const char *rel, char *buf, size_t cap,
                              kernel::record_end end) {
    if (kept) {
        if (kernel::reread_small_file(kept.get(), buf, cap, end)) return true;
        kept.reset();
    }
    const int fd = files_.open(rel);
    if (fd < 0) return false;
    if (!kept_.may_keep_below(fd) || !kept.keep(fd, kept_)) return kernel::read_small_file(fd, buf, cap);
    if (kernel::reread_small_file(kept.get(), buf, cap, end)) return true;
    const int error = errno;
    kept.reset();
    errno = error;
    return false;
}

bool family_sample::namespace_of(const char *file, dev_t &device, ino_t &inode) const {
    struct stat st;
    if (kernel::stat_at(files_.root_fd(), file, st, 0) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

bool family_sample::table_holds(kept_table &kept) {
    if (!kept.file) return false;
    dev_t device = 0;
    ino_t inode = 0;
    if (kept.opener == getpid() &&
        (kept.follows == nullptr || (namespace_of(kept.follows, device, inode) &&
                                     device == kept.namespace_device && inode == kept.namespace_inode)))
        return true;
    kept.file.reset();
    return false;
}

int family_sample::open_table(kept_table &kept, const char *rel) {
    kept.file.reset();
    // The namespace before the open and after it: the same one, that of the
    // open (nothing is kept where it cannot be known).
    dev_t device = 0, device_after = 0;
    ino_t inode = 0, inode_after = 0;
    const bool known = kept.follows == nullptr || namespace_of(kept.follows, device, inode);
    const int fd = files_.open(rel);
    if (fd < 0 || !known || !kept_.may_keep_below(fd)) return fd;
    if (kept.follows != nullptr &&
        (!namespace_of(kept.follows, device_after, inode_after) || device_after != device || inode_after != inode))
        return fd;
    if (!kept.file.keep(fd, kept_)) return fd;
    kept.opener = getpid();
    kept.namespace_device = device;
    kept.namespace_inode = inode;
    return fd;
}

void family_sample::unreadable(const char *rel, int error) {
    char text[128];
    fail(CORVANE_EXT_UNREADABLE, rel, strerror_r(error, text, sizeof text));
}

void family_sample::unreadable(const char *rel, const char *why) { fail(CORVANE_EXT_UNREADABLE, rel, why); }

void family_sample::unsupported(const char *rel, const char *why) { fail(CORVANE_EXT_UNSUPPORTED, rel, why); }

void family_sample::fail(corvane_ext_status status, const char *rel, const char *why) {
    // The first reason stands, but an unreadable file outranks a missing one.
    if (result_.status == CORVANE_EXT_UNREADABLE) return;
    if (result_.status == CORVANE_EXT_UNSUPPORTED && status == CORVANE_EXT_UNSUPPORTED) return;
    result_.status = status;
    snprintf(result_.message, sizeof result_.message, "%s/%s: %s", files_.root_text(), rel, why);
}

}  // namespace corvane::ext
