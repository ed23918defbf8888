/*
 * Splits a line of /proc/self/cgroup in place and joins its path with a mount's root and mount
 * point into a folder relative to the handle's root. Nothing is kept between calls: the parsed
 * line points into the caller's buffer, and the joined folder is written to one the caller gives.
 * LXCFS mount points are looked up separately, by exact match in a fixed table.
 */
#include "ext/cgroup_locate.h"

#include "corvane_ext.h"
#include "kernel/text_scanner.h"

#include <cstring>

namespace corvane::ext {

namespace {

struct lxcfs_file {
    const char *mount_point;
    uint32_t bit;
};

constexpr lxcfs_file k_lxcfs_files[] = {
    {"/proc/meminfo", CORVANE_EXT_CGROUP_LXCFS_MEMINFO},
    {"/proc/cpuinfo", CORVANE_EXT_CGROUP_LXCFS_CPUINFO},
    {"/proc/stat", CORVANE_EXT_CGROUP_LXCFS_STAT},
    {"/proc/uptime", CORVANE_EXT_CGROUP_LXCFS_UPTIME},
    {"/proc/diskstats", CORVANE_EXT_CGROUP_LXCFS_DISKSTATS},
    {"/proc/swaps", CORVANE_EXT_CGROUP_LXCFS_SWAPS},
    {"/proc/loadavg", CORVANE_EXT_CGROUP_LXCFS_LOADAVG},
    {"/sys/devices/system/cpu/online", CORVANE_EXT_CGROUP_LXCFS_CPU_ONLINE},
};

// Length of path without trailing slashes ("/" keeps none: 0).
size_t trimmed_length(const char *path) {
    size_t len = strlen(path);
    while (len > 0 && path[len - 1] == '/') len--;
    return len;
}

// Whether path has a ".." component (a cgroup outside the caller's
// namespace: "/../sibling"; never in a mount point the kernel gives).
bool climbs(const char *path) {
    // The character after the dots decides: "/../x" and "/a/.." climb, "/..data" does not.
    for (const char *p = strstr(path, "/.."); p != nullptr; p = strstr(p + 1, "/.."))
        if (p[3] == '/' || p[3] == '\0') return true;
    return false;
}

}  // namespace

// Writes NULs over the second colon and the newline, so out is good only while line is.
// "4:memory:/a:b" gives the path "/a:b", as later colons are left alone.
bool parse_proc_cgroup_line(char *line, proc_cgroup_line &out) {
    out = proc_cgroup_line{};
    if (!kernel::text_scanner::is_digit(line[0])) return false;
    kernel::text_scanner scan(line);
    if (!scan.number(out.hierarchy) || !scan.literal(':')) return false;
    char *controllers = line + (scan.rest() - line);
    char *colon = strchr(controllers, ':');
    if (colon == nullptr) return false;
    *colon = '\0';
    char *path = colon + 1;
    path[strcspn(path, "\n")] = '\0';
    if (path[0] != '/') return false;
    out.controllers = controllers;
    out.path = path;
    return true;
}

bool join_cgroup_folder(const char *mount_point, const char *mount_root, const char *path, char *out, size_t cap,
                        size_t &ancestors) {
    ancestors = 0;
    if (cap > 0) out[0] = '\0';
    const size_t root_len = trimmed_length(mount_root);
    // A matching prefix must end at a component: root "/docker/a" does not show "/docker/ab". Root
    // "/" trims to length 0 and so matches any absolute path without "..".
    if (climbs(path) || climbs(mount_root) || climbs(mount_point) || strncmp(path, mount_root, root_len) != 0 ||
        (path[root_len] != '/' && path[root_len] != '\0'))
        return false;
    const char *below = path + root_len;
    while (*mount_point == '/') mount_point++;
    const size_t point_len = trimmed_length(mount_point);
    while (*below == '/') below++;
    const size_t below_len = trimmed_length(below);
    const size_t len = point_len + (below_len != 0 ? 1 + below_len : 0);
    // Two spare bytes cover the NUL and, when len is 0, the "." written at the end.
    if (len + 2 > cap) return false;
    memcpy(out, mount_point, point_len);
    size_t at = point_len;
    if (below_len != 0) {
        // No slash is put first when the mount point is "/", which keeps the result relative.
        if (at != 0) out[at++] = '/';
        memcpy(out + at, below, below_len);
        at += below_len;
        // A run of slashes counts once, and the last component is added after the loop: "a//b"
        // gives 1 + 1 = 2.
        for (size_t i = 0; i < below_len; i++)
            if (below[i] == '/' && (i == 0 || below[i - 1] != '/')) ancestors++;
        ancestors++;
    }
    out[at] = '\0';
    if (at == 0) memcpy(out, ".", 2);  // a mount on the root itself
    return true;
}

uint32_t lxcfs_bit(const char *mount_point) {
    for (const lxcfs_file &file : k_lxcfs_files)
        if (strcmp(file.mount_point, mount_point) == 0) return file.bit;
    return 0;
}

}  // namespace corvane::ext
