#include "interrupting_calls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

using corvane::test::interrupting_calls::k_short_read;

std::atomic<bool> s_on;
char s_root[4096];
std::atomic<unsigned long> s_calls;
std::atomic<unsigned long> s_interrupted;
std::atomic<unsigned long> s_shortened;

bool interrupt_now() {
    if (!s_on || s_calls++ % 2 != 0) return false;
    s_interrupted++;
    errno = EINTR;
    return true;
}

bool below_root(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const long n = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const size_t root_len = strlen(s_root);
    return root_len > 0 && strncmp(target, s_root, root_len) == 0 && target[root_len] == '/';
}

template <typename F>
F *real(const char *name) {
    return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count) {
    static auto *const next = real<ssize_t(int, void *, size_t)>("read");
    if (s_on && count > k_short_read && below_root(fd)) {
        count = k_short_read;
        s_shortened++;
    }
    return next(fd, buf, count);
}

extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t) { return read(fd, buf, count); }

// A kept descriptor is read again with pread, shortened as read is.
extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
    static auto *const next = real<ssize_t(int, void *, size_t, off_t)>("pread64");
    if (s_on && count > k_short_read && below_root(fd)) {
        count = k_short_read;
        s_shortened++;
    }
    return next(fd, buf, count, offset);
}
extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset) { return pread64(fd, buf, count, offset); }

extern "C" int openat(int dir, const char *path, int flags, ...) {
    static auto *const next = real<int(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (interrupt_now()) return -1;
    return next(dir, path, flags, mode);
}

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return openat(AT_FDCWD, path, flags, mode);
}

extern "C" int __open_2(const char *path, int flags) { return openat(AT_FDCWD, path, flags); }
extern "C" int __openat_2(int dir, const char *path, int flags) { return openat(dir, path, flags); }

extern "C" int fstatat(int dir, const char *path, struct stat *st, int flags) noexcept {
    static auto *const next = real<int(int, const char *, struct stat *, int)>("fstatat");
    return interrupt_now() ? -1 : next(dir, path, st, flags);
}

extern "C" int faccessat(int dir, const char *path, int mode, int flags) noexcept {
    static auto *const next = real<int(int, const char *, int, int)>("faccessat");
    return interrupt_now() ? -1 : next(dir, path, mode, flags);
}

extern "C" int statvfs(const char *path, struct statvfs *fs) noexcept {
    static auto *const next = real<int(const char *, struct statvfs *)>("statvfs");
    return interrupt_now() ? -1 : next(path, fs);
}

extern "C" int fstatfs(int fd, struct statfs *fs) noexcept {
    static auto *const next = real<int(int, struct statfs *)>("fstatfs");
    return interrupt_now() ? -1 : next(fd, fs);
}

namespace corvane::test::interrupting_calls {

void start(const std::string &root) {
    snprintf(s_root, sizeof s_root, "%s", std::filesystem::canonical(root).c_str());
    s_on = true;
}
void stop() { s_on = false; }
unsigned long interrupted() { return s_interrupted; }
unsigned long shortened() { return s_shortened; }

}  // namespace corvane::test::interrupting_calls
