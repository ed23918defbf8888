// Paths of kernel files built into fixed buffers.
#ifndef CORVANE_KERNEL_PATHS_H
#define CORVANE_KERNEL_PATHS_H

#include <cstddef>
#include <cstring>

namespace corvane::kernel {

// Writes root and then path into out, NUL-terminated; false when they do not
// fit (out is then an empty string).
inline bool rooted_path(char *out, size_t cap, const char *root, const char *path) {
    const size_t root_len = strlen(root);
    const size_t path_len = strlen(path);
    if (cap == 0) return false;
    if (root_len >= cap || path_len >= cap - root_len) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, root, root_len);
    memcpy(out + root_len, path, path_len + 1);
    return true;
}

// Writes at most max_len bytes of name, then leaf and its NUL, into out,
// which has room for them (sized at compile time).
template <size_t N, size_t M>
void join_path(char (&out)[N], const char *name, size_t max_len, const char (&leaf)[M]) {
    static_assert(M <= N);
    const size_t len = strnlen(name, max_len < N - M ? max_len : N - M);
    memcpy(out, name, len);
    memcpy(out + len, leaf, M);
}

// Whether a name read from a kernel table (an interface of /proc/net/dev, a
// device of /proc/diskstats) can stand as one entry of a sysfs folder: an
// empty name, "." or "..", or one with a '/', would make a path built from
// it lead elsewhere.
inline bool is_entry_name(const char *name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

inline bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

}  // namespace corvane::kernel

#endif
