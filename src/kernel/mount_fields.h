// Fields of the kernel's mount tables (/proc/mounts, /proc/PID/mountinfo):
// separated by blanks, with blanks, tabs, newlines and backslashes inside a
// field written as octal escapes.
#ifndef CORVANE_KERNEL_MOUNT_FIELDS_H
#define CORVANE_KERNEL_MOUNT_FIELDS_H

#include <cstddef>
#include <cstring>

namespace corvane::kernel {

// Decodes the octal escapes (\040 for a blank, \134 for a backslash, ...)
// of s in place; the decoded length, which may hold a NUL ("\000").
inline size_t decode_octal(char *s) {
    char *out = s;
    for (const char *in = s; *in != '\0'; in++) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '7' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - s);
}

// The next field of a mount-table line, separated by blanks or tabs, ended
// with a NUL in place; nullptr after the last.
inline char *next_field(char *&cursor) {
    cursor += strspn(cursor, " \t");
    if (*cursor == '\0') return nullptr;
    char *field = cursor;
    cursor += strcspn(cursor, " \t\n");
    if (*cursor != '\0') *cursor++ = '\0';
    return field;
}

}  // namespace corvane::kernel

#endif
