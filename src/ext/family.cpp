#include "ext/family.h"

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
