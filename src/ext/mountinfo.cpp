/*
 * Splits one mountinfo line in place at its blanks, then turns the pieces into numbers and decoded
 * text. The text fields of the result point into the caller's buffer, so it must outlive them and
 * stay unchanged. in_list works apart from this, on a comma-separated list that it only reads.
 */
#include "ext/mountinfo.h"

#include "kernel/mount_fields.h"
#include "kernel/text_scanner.h"

#include <cstring>

namespace corvane::ext {

namespace {

// A whole field as a number, nothing after it.
template <typename T>
bool whole_number(const char *field, T &out) {
    kernel::text_scanner scan(field);
    uint64_t value = 0;
    // static_cast<T>(-1) is the largest value of an unsigned T, so 4294967296 is refused for a
    // uint32_t instead of wrapping to 0.
    if (!scan.number(value) || *scan.rest() != '\0' || value > static_cast<T>(-1)) return false;
    out = static_cast<T>(value);
    return true;
}

text_field decoded(char *field) { return {field, kernel::decode_octal(field)}; }

}  // namespace

bool parse_mountinfo_line(char *line, mountinfo_line &out) {
    out = mountinfo_line{};
    char *cursor = line;
    char *id = kernel::next_field(cursor);
    char *parent = kernel::next_field(cursor);
    char *device = kernel::next_field(cursor);
    char *fs_root = kernel::next_field(cursor);
    char *point = kernel::next_field(cursor);
    char *options = kernel::next_field(cursor);
    // Testing options alone covers the five fields before it, as long as next_field keeps
    // returning nullptr once the line has run out.
    if (options == nullptr || !whole_number(id, out.mount_id) || !whole_number(parent, out.parent_id)) return false;
    char *field = nullptr;
    do field = kernel::next_field(cursor);  // optional fields ("shared:1", "master:2") up to "-"
    while (field != nullptr && strcmp(field, "-") != 0);
    char *type = field != nullptr ? kernel::next_field(cursor) : nullptr;
    if (type == nullptr) return false;
    char *source = kernel::next_field(cursor);
    char *super_options = source != nullptr ? kernel::next_field(cursor) : nullptr;

    if (char *colon = strchr(device, ':'); colon != nullptr) {
        *colon = '\0';
        out.device_number = whole_number(device, out.major) && whole_number(colon + 1, out.minor);
        // "98:x" has already set major to 98 when the minor fails, so both go back to 0; the line
        // itself still counts.
        if (!out.device_number) out.major = out.minor = 0;
    }
    // Decoding waits until the line is split: a "\040" turned into a space earlier would cut its
    // field in two.
    out.fs_root = decoded(fs_root);
    out.mount_point = decoded(point);
    out.mount_options = decoded(options);
    out.type = decoded(type);
    if (source != nullptr) out.source = decoded(source);
    if (super_options != nullptr) out.super_options = decoded(super_options);
    return true;
}

bool in_list(const char *list, const char *name) {
    const size_t len = strlen(name);
    for (const char *p = list; *p != '\0';) {
        const char *end = strchr(p, ',');
        const size_t item = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        // Lengths are compared first, so "cpu" does not match the item "cpuacct".
        if (item == len && strncmp(p, name, len) == 0) return true;
        if (end == nullptr) break;
        p = end + 1;
    }
    return false;
}

}  // namespace corvane::ext
