#include "ext/cgroup_files.h"

#include <cstdio>

namespace corvane::ext {

namespace {

// rel/name, as the sample's messages name a file below the root.
struct file_name {
    char text[8448];
    file_name(const char *rel, const char *name) {
        if (strcmp(rel, ".") == 0)
            snprintf(text, sizeof text, "%s", name);
        else
            snprintf(text, sizeof text, "%s/%s", rel, name);
    }
};

}  // namespace

bool key_and_value(const char *line, char (&key)[64], uint64_t &value) {
    kernel::text_scanner scan(line);
    if (!scan.word(key, sizeof key) || !kernel::text_scanner::is_blank(*scan.rest())) return false;
    const char *p = scan.rest();
    while (*p == ' ' || *p == '\t') p++;
    if (!kernel::text_scanner::is_digit(*p)) return false;
    kernel::text_scanner number(p);
    return number.number(value);
}

limit_text parse_limit(const char *text, uint64_t &value) {
    value = 0;
    kernel::text_scanner scan(text);
    char word[8];
    const char *start = text;
    while (kernel::text_scanner::is_blank(*start)) start++;
    if (strncmp(start, "max", 3) == 0) {
        kernel::text_scanner rest(start + 3);
        return rest.word(word, sizeof word) ? limit_text::invalid : limit_text::unlimited;
    }
    uint64_t number = 0;
    if (!scan.number(number)) return limit_text::invalid;
    kernel::text_scanner rest(scan.rest());
    if (rest.word(word, sizeof word)) return limit_text::invalid;
    if (*start == '-' || number >= k_v1_unlimited) return limit_text::unlimited;
    if (*start == '+') return limit_text::invalid;
    value = number;
    return limit_text::limited;
}

file_read folder_reader::text(int fd, const char *rel, const char *name, char *buf, size_t cap) {
    buf[0] = '\0';
    const int file = kernel::open_at(fd, name, O_RDONLY);
    if (file < 0) return failed(rel, name, errno);
    if (!kernel::read_small_file(file, buf, cap)) return failed(rel, name, errno);
    return file_read::read;
}

file_read folder_reader::number(int fd, const char *rel, const char *name, uint64_t &value) {
    value = 0;
    char digits[64];
    const file_read got = text(fd, rel, name, digits, sizeof digits);
    if (got != file_read::read) return got;
    kernel::text_scanner scan(digits);
    char rest[2];
    if (!kernel::text_scanner::is_digit(digits[0]) || !scan.number(value) || scan.word(rest, sizeof rest)) {
        value = 0;
        nonsense(rel, name, "not a number");
        return file_read::unreadable;
    }
    return file_read::read;
}

file_read folder_reader::limit(int fd, const char *rel, const char *name, uint64_t &value, bool &limited) {
    limited = false;
    char words[64];
    const file_read got = text(fd, rel, name, words, sizeof words);
    if (got != file_read::read) return got;
    switch (parse_limit(words, value)) {
    case limit_text::limited: limited = true; return file_read::read;
    case limit_text::unlimited: return file_read::read;
    case limit_text::invalid: break;
    }
    nonsense(rel, name, "neither a number nor \"max\"");
    return file_read::unreadable;
}

bool folder_reader::lowest_limit(const cgroup_folder &folder, const char *name, uint64_t &value) {
    bool found = false;
    value = 0;
    walk(folder, [&](int fd, const char *rel) {
        uint64_t level = 0;
        bool limited = false;
        if (limit(fd, rel, name, level, limited) == file_read::read && limited && (!found || level < value)) {
            value = level;
            found = true;
        }
    });
    return found;
}

file_read folder_reader::failed(const char *rel, const char *name, int error) {
    if (error == ENOENT || error == EOPNOTSUPP) return file_read::absent;  // not there, or switched off (psi=0)
    sample_.unreadable(file_name(rel, name).text, error);
    return file_read::unreadable;
}

void folder_reader::nonsense(const char *rel, const char *name, const char *why) {
    sample_.unreadable(file_name(rel, name).text, why);
}

void folder_reader::copy_rel(char (&out)[k_rel_size], const char *rel) { snprintf(out, sizeof out, "%s", rel); }

void folder_reader::to_parent(char (&rel)[k_rel_size]) {
    char *slash = strrchr(rel, '/');
    if (slash != nullptr)
        *slash = '\0';
    else
        snprintf(rel, sizeof rel, ".");
}

}  // namespace corvane::ext
