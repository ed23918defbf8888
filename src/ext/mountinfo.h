// Lines of /proc/self/mountinfo, as the file-system and cgroup families
// read them, and the comma-separated lists of their options.
#ifndef CORVANE_EXT_MOUNTINFO_H
#define CORVANE_EXT_MOUNTINFO_H

#include <cstddef>
#include <cstdint>

namespace corvane::ext {

// A decoded field of a mountinfo line: NUL-terminated in the line, with its
// length (a decoded "\000" may sit inside).
struct text_field {
    const char *text = "";
    size_t len = 0;
};

struct mountinfo_line {
    uint64_t mount_id = 0;
    uint64_t parent_id = 0;
    bool device_number = false;  // major and minor read
    uint32_t major = 0;
    uint32_t minor = 0;
    text_field fs_root, mount_point, mount_options, type, source, super_options;
};

// Parses one line of mountinfo in place (fields ended with NULs, escapes
// decoded): "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3
// /dev/root rw,errors=continue". false when it is no mount (ids, mount
// point, the " - " separator or the type missing); a field the line lacks
// after the type is "".
bool parse_mountinfo_line(char *line, mountinfo_line &out);

// Whether name is an item of the comma-separated list ("rw,ro" and "ro";
// "cpu,cpuacct" and "cpu").
bool in_list(const char *list, const char *name);

}  // namespace corvane::ext

#endif
