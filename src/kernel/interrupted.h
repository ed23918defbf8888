// System calls retried while a signal interrupts them. FUSE (LXCFS serves
// parts of /proc in containers), NFS and valgrind fail open, stat and the
// like with EINTR when a signal arrives; the file is there all the same.
#ifndef CORVANE_KERNEL_INTERRUPTED_H
#define CORVANE_KERNEL_INTERRUPTED_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::kernel {

// Calls call() again while it fails with EINTR.
template <typename Call>
auto retry_interrupted(Call &&call) {
    auto result = call();
    while (result < 0 && errno == EINTR) result = call();
    return result;
}

inline int open_file(const char *path, int flags) {
    return retry_interrupted([&] { return open(path, flags | O_CLOEXEC); });
}
inline int open_at(int dir, const char *rel, int flags) {
    return retry_interrupted([&] { return openat(dir, rel, flags | O_CLOEXEC); });
}
inline int stat_at(int dir, const char *rel, struct stat &st, int flags) {
    return retry_interrupted([&] { return fstatat(dir, rel, &st, flags); });
}
inline int statx_at(int dir, const char *rel, int flags, unsigned mask, struct statx &st) {
    return retry_interrupted([&] { return statx(dir, rel, flags, mask, &st); });
}
inline int stat_of(int fd, struct stat &st) {
    return retry_interrupted([&] { return fstat(fd, &st); });
}
inline int access_at(int dir, const char *rel, int mode, int flags) {
    return retry_interrupted([&] { return faccessat(dir, rel, mode, flags); });
}
inline int statvfs_of(const char *path, struct statvfs &fs) {
    return retry_interrupted([&] { return statvfs(path, &fs); });
}
inline int fstatvfs_of(int fd, struct statvfs &fs) {
    return retry_interrupted([&] { return fstatvfs(fd, &fs); });
}
inline ssize_t read_link_at(int dir, const char *rel, char *buf, size_t cap) {
    return retry_interrupted([&] { return readlinkat(dir, rel, buf, cap); });
}
inline int statfs_of(int fd, struct statfs &fs) {
    return retry_interrupted([&] { return fstatfs(fd, &fs); });
}
inline ssize_t read_some(int fd, void *buf, size_t count) {
    return retry_interrupted([&] { return read(fd, buf, count); });
}
inline ssize_t read_some_at(int fd, void *buf, size_t count, off_t offset) {
    return retry_interrupted([&] { return pread(fd, buf, count, offset); });
}

}  // namespace corvane::kernel

#endif
