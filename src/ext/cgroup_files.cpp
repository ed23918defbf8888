/*
 * Reads small cgroup files, by path or through descriptors kept open between samples, and turns
 * their texts into numbers and limits. text() asks for the file's kept slot and reads through it
 * when it is open; otherwise it opens the file under the place's folder and offers the new
 * descriptor to the slot. number() and limit() parse what text() gives, and lowest_limit() runs
 * limit() over a folder and its parents. Failures by path go through failed(), which sorts absent
 * from unreadable, while a failing kept descriptor sets lost_.
 */
#include "ext/cgroup_files.h"

#include <unistd.h>

#include <cstdio>

namespace corvane::ext {

namespace {

// rel/name, as the sample's messages name a file below the root.
struct file_name {
    // Room for a path of k_rel_size (8192) bytes, a slash and a file name; snprintf cuts off
    // anything longer.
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
    // Only spaces and tabs are skipped, so a key without a value cannot take the number of the
    // next line when line is the rest of a whole file.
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
    // The prefix alone is not enough: "max\n" is unlimited, but "maximum" leaves "imum" behind and
    // is invalid.
    if (strncmp(start, "max", 3) == 0) {
        kernel::text_scanner rest(start + 3);
        return rest.word(word, sizeof word) ? limit_text::invalid : limit_text::unlimited;
    }
    uint64_t number = 0;
    if (!scan.number(number)) return limit_text::invalid;
    kernel::text_scanner rest(scan.rest());
    if (rest.word(word, sizeof word)) return limit_text::invalid;
    // The sign is looked up in the text because number is unsigned: "-1" means no limit whatever
    // the scanner stored. value stays 0 here.
    if (*start == '-' || number >= k_v1_unlimited) return limit_text::unlimited;
    if (*start == '+') return limit_text::invalid;
    value = number;
    return limit_text::limited;
}

// Opens the parent as ".." of the child, which may first have to open itself the same way: asking
// for level 3 opens levels 1 and 2. The places below must still be alive, as they are in walk_up's
// recursion.
int cgroup_place::fd() const {
    if (level_ == 0 || below_ == nullptr) return folder_.fd.get();
    if (!tried_) {
        // Set before the attempt, so a parent that failed to open is not tried again for each
        // file.
        tried_ = true;
        const int child = below_->fd();
        if (child >= 0) opened_.reset(kernel::open_at(child, "..", O_PATH | O_DIRECTORY));
    }
    return opened_.get();
}

kept_slot *kept_cgroup_files::slot(size_t folder, size_t level, const char *name) {
    for (entry &e : entries_)
        if (e.folder == folder && e.level == level && strcmp(e.name, name) == 0) return &e.slot;
    entry *added = entries_.append();
    if (added == nullptr) return nullptr;
    added->folder = folder;
    added->level = level;
    added->name = name;
    return &added->slot;
}

// The entries stay in the table with released slots, which the next read by path can fill again.
void kept_cgroup_files::forget(size_t folder) {
    for (entry &e : entries_)
        if (e.folder == folder) e.slot.release(*budget_);
}

void kept_cgroup_files::forget_all() {
    // The destructor comes here too, perhaps with start() never called, and release() needs a
    // budget.
    if (budget_ == nullptr) return;
    for (entry &e : entries_) e.slot.release(*budget_);
    entries_.clear();
}

size_t kept_cgroup_files::open_count() const {
    size_t n = 0;
    for (const entry &e : entries_) if (e.slot.open()) n++;
    return n;
}

// nullptr sends the caller to reading by path, whether keeping is off, the folder is not keepable
// or memory ran out.
kept_slot *folder_reader::slot_of(const cgroup_place &place, const char *name) {
    if (kept_ == nullptr || !place.folder().keepable) return nullptr;
    return kept_->slot(place.folder().index, place.level(), name);
}

file_read folder_reader::lose(kept_slot &slot) {
    slot.release(kept_->budget());
    lost_ = true;
    return file_read::absent;
}

file_read folder_reader::text(const cgroup_place &place, const char *name, char *buf, size_t cap) {
    buf[0] = '\0';
    kept_slot *slot = slot_of(place, name);
    if (slot != nullptr && slot->open())
        return kernel::reread_small_file(slot->fd(), buf, cap) ? file_read::read : lose(*slot);
    const int dir = place.fd();
    if (dir < 0) return file_read::absent;
    const int file = kernel::open_at(dir, name, O_RDONLY);
    if (file < 0) return failed(place.rel(), name, errno);
    if (slot == nullptr) {
        if (!kernel::read_small_file(file, buf, cap)) return failed(place.rel(), name, errno);
        return file_read::read;
    }
    if (!kernel::reread_small_file(file, buf, cap)) {
        // Saved first, since close() may change errno.
        const int error = errno;
        close(file);
        return failed(place.rel(), name, error);
    }
    // A descriptor the slot does not take is still ours to close; the text is in buf already, so
    // the read counts either way.
    if (!slot->keep(file, kept_->budget())) close(file);
    return file_read::read;
}

file_read folder_reader::number(const cgroup_place &place, const char *name, uint64_t &value) {
    value = 0;
    char digits[64] = "";
    const file_read got = text(place, name, digits, sizeof digits);
    if (got != file_read::read) return got;
    kernel::text_scanner scan(digits);
    char rest[2];
    // "7 8" is refused by its second word and "-1" by its first character.
    if (!kernel::text_scanner::is_digit(digits[0]) || !scan.number(value) || scan.word(rest, sizeof rest)) {
        value = 0;
        nonsense(place.rel(), name, "not a number");
        return file_read::unreadable;
    }
    return file_read::read;
}

// "max" gives read with value 0, so limited must be tested before value is used. value is not
// touched when the file was not read.
file_read folder_reader::limit(const cgroup_place &place, const char *name, uint64_t &value, bool &limited) {
    limited = false;
    char words[64] = "";
    const file_read got = text(place, name, words, sizeof words);
    if (got != file_read::read) return got;
    switch (parse_limit(words, value)) {
    case limit_text::limited: limited = true; return file_read::read;
    case limit_text::unlimited: return file_read::read;
    case limit_text::invalid: break;
    }
    nonsense(place.rel(), name, "neither a number nor \"max\"");
    return file_read::unreadable;
}

bool folder_reader::lowest_limit(const cgroup_folder &folder, const char *name, uint64_t &value) {
    // Kept apart from value because 0 is a real limit. With 500 on the folder, 300 on its parent
    // and "max" above, the result is 300; levels that cannot be read are passed over.
    bool found = false;
    value = 0;
    walk(folder, [&](const cgroup_place &place) {
        uint64_t level = 0;
        bool limited = false;
        if (limit(place, name, level, limited) == file_read::read && limited && (!found || level < value)) {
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

// "a/b" becomes "a", then ".". The places of a walk share this buffer, so rel() of a place fits
// only until the walk moves up.
void folder_reader::to_parent(char (&rel)[k_rel_size]) {
    char *slash = strrchr(rel, '/');
    if (slash != nullptr)
        *slash = '\0';
    else
        snprintf(rel, sizeof rel, ".");
}

}  // namespace corvane::ext
