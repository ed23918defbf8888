// What the cgroup readers share: the folder of a controller, reading its
// files with what happened to each, and the texts of v1 and v2 alike
// (limits, "key value" lines).
#ifndef CORVANE_EXT_CGROUP_FILES_H
#define CORVANE_EXT_CGROUP_FILES_H

#include "ext/family.h"
#include "ext/kept_descriptors.h"
#include "ext/storage.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/text_lines.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::ext {

// v1 writes "no limit" as the largest signed 64-bit number rounded down to
// the page size (9223372036854771712 with 4 KiB pages); anything from that
// value rounded to the largest page (64 KiB) up is no limit.
constexpr uint64_t k_v1_unlimited = 0x7FFFFFFFFFFF0000;

enum class limit_text { invalid, unlimited, limited };

// A limit file: "max", a number (v1's unlimited value or -1: no limit).
limit_text parse_limit(const char *text, uint64_t &value);

// A field of a "key value" file, its value multiplied by scale.
template <typename Record>
struct keyed_field {
    const char *key;
    uint64_t Record::*field;
    uint64_t bit;
    uint64_t scale;
};

// The key and the value of a "key value" line; false when it is not one.
bool key_and_value(const char *line, char (&key)[64], uint64_t &value);

// The lines of text ("anon 1234\nfile 56\n") whose key is in fields, each
// stored and its bit set in present; other lines are left alone.
template <typename Record, size_t N>
void parse_keyed(const char *text, const keyed_field<Record> (&fields)[N], Record &out, uint64_t &present) {
    for (const char *line = text; line != nullptr && *line != '\0';) {
        char key[64];
        uint64_t value = 0;
        if (key_and_value(line, key, value)) {
            for (const auto &f : fields) {
                if (strcmp(f.key, key) != 0) continue;
                out.*f.field = value > UINT64_MAX / f.scale ? UINT64_MAX : value * f.scale;
                present |= f.bit;
                break;
            }
        }
        line = strchr(line, '\n');
        if (line != nullptr) line++;
    }
}

// The smallest share of CPU time, quota / period, of those offered.
struct quota_bound {
    bool set = false;
    uint64_t quota = 0;
    uint64_t period = 0;
    void offer(uint64_t q, uint64_t p) {
        if (p == 0) return;
        using wide = unsigned __int128;
        if (!set || static_cast<wide>(q) * period < static_cast<wide>(quota) * p) {
            set = true;
            quota = q;
            period = p;
        }
    }
};

// The folder of a controller's cgroup: open (O_PATH), its path below the
// handle's root, and how many parents of it the mount shows; its place in
// the family's folders (the key of its kept files), whether its files may
// be kept, and its device and inode when it was opened.
struct cgroup_folder {
    kernel::unique_fd fd;
    const char *rel = nullptr;
    size_t ancestors = 0;
    size_t index = 0;
    bool keepable = false;
    dev_t device = 0;
    ino_t inode = 0;
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// A folder of a walk up from a cgroup: the cgroup's own (level 0) or its
// level-th parent, which is opened only when a file of it is read by path
// (a kept file needs no folder).
class cgroup_place {
public:
    explicit cgroup_place(const cgroup_folder &folder) : folder_(folder), rel_(folder.rel) {}
    cgroup_place(const cgroup_folder &folder, size_t level, const char *rel, cgroup_place *below)
        : folder_(folder), level_(level), rel_(rel), below_(below) {}
    cgroup_place(const cgroup_place &) = delete;
    cgroup_place &operator=(const cgroup_place &) = delete;

    const cgroup_folder &folder() const { return folder_; }
    size_t level() const { return level_; }
    const char *rel() const { return rel_; }
    // The folder's descriptor; -1 where it cannot be opened.
    int fd() const;

private:
    const cgroup_folder &folder_;
    size_t level_ = 0;
    const char *rel_;
    cgroup_place *below_ = nullptr;  // the child, for ".."
    mutable kernel::unique_fd opened_;
    mutable bool tried_ = false;
};

// Files of the family's cgroup folders kept open between samples, by the
// folder's index, the level above it and the file's name; a folder's are
// closed when its identity changes (forget). Large files are read whole
// into text.
class kept_cgroup_files {
public:
    static constexpr size_t text_size = 16384;

    kept_cgroup_files() = default;
    kept_cgroup_files(const kept_cgroup_files &) = delete;
    kept_cgroup_files &operator=(const kept_cgroup_files &) = delete;
    ~kept_cgroup_files() { forget_all(); }

    void start(descriptor_budget &budget) { budget_ = &budget; }
    descriptor_budget &budget() { return *budget_; }
    // The slot of a file (a new, empty one the first time); nullptr when
    // memory ran out.
    kept_slot *slot(size_t folder, size_t level, const char *name);
    void forget(size_t folder);
    void forget_all();
    size_t open_count() const;
    char *text() { return text_; }

private:
    struct entry {
        size_t folder;
        size_t level;
        const char *name;  // a literal of the readers
        kept_slot slot;
    };
    table<entry> entries_;
    descriptor_budget *budget_ = nullptr;
    char text_[text_size] = {};
};

enum class file_read { read, absent, unreadable };

// Reads files of cgroup folders and says on the sample what went wrong: a
// file that does not exist (or is switched off) is absent (its fields stay
// unmeasured); one that exists but cannot be read, or makes no sense, makes
// the family unreadable. With kept files, a file of a folder that may be
// kept is read through its kept descriptor, or kept when first read by
// path; a kept descriptor that fails (the cgroup was removed: ENODEV) is
// closed and its file absent, and lost() says the sample must be read
// again by path.
class folder_reader {
public:
    static constexpr size_t line_size = 4096;

    explicit folder_reader(family_sample &sample, kept_cgroup_files *kept = nullptr) : sample_(sample), kept_(kept) {}
    family_sample &sample() { return sample_; }
    bool lost() const { return lost_; }

    // The start of the file name of the folder at place into buf.
    file_read text(const cgroup_place &place, const char *name, char *buf, size_t cap);

    // Each line of the file, NUL-terminated, to fn(const char *line).
    template <typename F>
    file_read lines(const cgroup_place &place, const char *name, F &&fn) {
        kept_slot *slot = kept_ != nullptr ? slot_of(place, name) : nullptr;
        char *whole = kept_ != nullptr ? kept_->text() : nullptr;
        if (kept_ != nullptr && slot != nullptr && slot->open()) {
            if (!kernel::reread_small_file(slot->fd(), whole, kept_cgroup_files::text_size)) return lose(*slot);
            if (fits(whole)) return each_line(place.rel(), name, whole, fn);
            slot->release(kept_->budget());  // grown past the buffer: by path from now on
        }
        const int dir = place.fd();
        if (dir < 0) return file_read::absent;
        const int file = kernel::open_at(dir, name, O_RDONLY);
        if (file < 0) return failed(place.rel(), name, errno);
        if (kept_ != nullptr && slot != nullptr && !slot->open() &&
            kernel::reread_small_file(file, whole, kept_cgroup_files::text_size) &&
            fits(whole) && slot->keep(file, kept_->budget()))
            return each_line(place.rel(), name, whole, fn);
        // read(2) from the start: a pread above left the offset at 0
        kernel::line_reader reader(file);
        if (!reader) return failed(place.rel(), name, errno);
        while (reader.next(line_, sizeof line_)) {
            if (too_long(line_)) {
                nonsense(place.rel(), name, "a line longer than 4095 bytes");
                return file_read::unreadable;
            }
            fn(static_cast<const char *>(line_));
        }
        return file_read::read;
    }

    // A file of one number ("1234\n").
    file_read number(const cgroup_place &place, const char *name, uint64_t &value);
    // A limit file; limited is false for "max" and v1's unlimited value.
    file_read limit(const cgroup_place &place, const char *name, uint64_t &value, bool &limited);
    // A "key value" file into out, its fields in present.
    template <typename Record, size_t N>
    file_read keyed(const cgroup_place &place, const char *name, const keyed_field<Record> (&fields)[N], Record &out,
                    uint64_t &present) {
        return lines(place, name, [&](const char *line) { parse_keyed(line, fields, out, present); });
    }

    // The lowest limit the file name sets on the folder or a parent the
    // mount shows; false when none sets one.
    bool lowest_limit(const cgroup_folder &folder, const char *name, uint64_t &value);

    // A file that was read but makes no sense.
    void nonsense(const char *rel, const char *name, const char *why);

    // The folder and each parent the mount shows, nearest first:
    // fn(const cgroup_place &). Stops where a parent cannot be opened (a
    // parent is opened here only when no files are kept).
    template <typename F>
    void walk(const cgroup_folder &folder, F &&fn) {
        if (!folder) return;
        char rel[k_rel_size];
        copy_rel(rel, folder.rel);
        cgroup_place own(folder, 0, rel, nullptr);
        fn(static_cast<const cgroup_place &>(own));
        walk_up(folder, rel, 1, own, fn);
    }

private:
    static constexpr size_t k_rel_size = 8192;
    static void copy_rel(char (&out)[k_rel_size], const char *rel);
    static void to_parent(char (&rel)[k_rel_size]);
    static bool fits(const char *whole) { return whole != nullptr && strlen(whole) + 1 < kept_cgroup_files::text_size; }
    static bool too_long(const char *line) {
        const size_t len = strlen(line);
        return len + 1 == line_size && line[len - 1] != '\n';
    }
    template <typename F>
    void walk_up(const cgroup_folder &folder, char (&rel)[k_rel_size], size_t level, cgroup_place &below, F &&fn) {
        if (level > folder.ancestors) return;
        to_parent(rel);
        cgroup_place parent(folder, level, rel, &below);
        if (kept_ == nullptr && parent.fd() < 0) return;
        fn(static_cast<const cgroup_place &>(parent));
        walk_up(folder, rel, level + 1, parent, fn);
    }
    // The lines of a file read whole, as lines() hands them out.
    template <typename F>
    file_read each_line(const char *rel, const char *name, const char *whole, F &&fn) {
        kernel::text_lines in(whole);
        while (in.next_line(line_, sizeof line_)) {
            if (too_long(line_)) {
                nonsense(rel, name, "a line longer than 4095 bytes");
                return file_read::unreadable;
            }
            fn(static_cast<const char *>(line_));
        }
        return file_read::read;
    }
    kept_slot *slot_of(const cgroup_place &place, const char *name);
    file_read lose(kept_slot &slot);
    file_read failed(const char *rel, const char *name, int error);

    family_sample &sample_;
    kept_cgroup_files *kept_;
    bool lost_ = false;
    char line_[line_size] = {};
};

}  // namespace corvane::ext

#endif
