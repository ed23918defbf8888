/*
 * Opens files below the handle's root and reads small files and procfs tables for a family's
 * sample, reusing a descriptor from an earlier sample where one still answers. Both kinds of reuse
 * run in the same order: drop a descriptor that no longer holds, try the kept one, else open by
 * path and keep the new descriptor if the budget and the file's own file system allow. Tables add
 * two conditions, the process that opened them and the namespace they show. Failures meet in one
 * place, which ranks them and writes the message.
 */
#include "ext/family.h"

#include "kernel/file_reading.h"
#include "kernel/in_root.h"
#include "kernel/interrupted.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

namespace corvane::ext {

int kernel_files::open(const char *rel) const { return kernel::open_at(root_fd_, rel, O_RDONLY); }

int kernel_files::open_folder(const char *rel) const { return kernel::open_in_root(root_fd_, rel, O_DIRECTORY); }

bool family_sample::read_kept(kept_descriptor &kept, const char *rel, char *buf, size_t cap,
                              kernel::record_end end) {
    if (kept.outlived_mounts()) kept.reset();
    if (kept) {
        if (kernel::reread_small_file(kept.get(), buf, cap, end)) return true;
        kept.reset();
    }
    const int fd = files_.open(rel);
    if (fd < 0) return false;
    if (!kept_.has_room(1) || !kept_.may_keep_below(fd) || !kept.keep(fd, kept_))
        return kernel::read_small_file(fd, buf, cap);
    if (kernel::reread_small_file(kept.get(), buf, cap, end)) return true;
    // Closing the descriptor may change errno, which the caller reports, so the error of the read
    // is carried across it.
    const int error = errno;
    kept.reset();
    errno = error;
    return false;
}

bool family_sample::namespace_of(const char *link, char *name, size_t cap) const {
    const ssize_t n = kernel::read_link_at(files_.root_fd(), link, name, cap);
    // A link text that fills the buffer may have been cut, so it counts as a failure; the same
    // test leaves room for the terminator, which readlink does not write.
    if (n <= 0 || static_cast<size_t>(n) >= cap) return false;
    name[n] = '\0';
    return true;
}

bool family_sample::table_holds(kept_table &kept) {
    if (kept.file.outlived_mounts()) kept.file.reset();
    if (!kept.file) return false;
    char now[sizeof kept.namespace_name];
    // A forked child inherits the descriptor but must not use it, as the table would still be its
    // parent's. A table that follows no namespace link is checked for the process alone.
    if (kept.opener == getpid() && (kept.follows == nullptr || (namespace_of(kept.follows, now, sizeof now) &&
                                                                strcmp(now, kept.namespace_name) == 0)))
        return true;
    kept.file.reset();
    return false;
}

int family_sample::open_table(kept_table &kept, const char *rel) {
    kept.file.reset();
    if (!kept_.has_room(1)) return files_.open(rel);
    // The namespace before the open and after it: the same one, that of the
    // open (nothing is kept where it cannot be known).
    char before[sizeof kept.namespace_name] = "";
    char after[sizeof kept.namespace_name] = "";
    const bool known = kept.follows == nullptr || namespace_of(kept.follows, before, sizeof before);
    const int fd = files_.open(rel);
    if (fd < 0 || !known || !kept_.may_keep_below(fd)) return fd;
    if (kept.follows != nullptr && (!namespace_of(kept.follows, after, sizeof after) || strcmp(before, after) != 0))
        return fd;
    if (!kept.file.keep(fd, kept_)) return fd;
    kept.opener = getpid();
    memcpy(kept.namespace_name, before, sizeof before);
    return fd;
}

void family_sample::unreadable(const char *rel, int error) {
    char text[128];
    // The returned pointer is used, not text: the GNU strerror_r may return a fixed string and
    // leave the buffer untouched.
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
