// What the cgroup readers share: the folder of a controller, reading its
// files with what happened to each, and the texts of v1 and v2 alike
// (limits, "key value" lines).
#ifndef CORVANE_EXT_CGROUP_FILES_H
#define CORVANE_EXT_CGROUP_FILES_H

#include "ext/family.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>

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
// handle's root, and how many parents of it the mount shows.
struct cgroup_folder {
    kernel::unique_fd fd;
    const char *rel = nullptr;
    size_t ancestors = 0;
    explicit operator bool() const { return static_cast<bool>(fd); }
};

enum class file_read { read, absent, unreadable };

// Reads files of cgroup folders and says on the sample what went wrong: a
// file that does not exist (or is switched off) is absent (its fields stay
// unmeasured); one that
// exists but cannot be read, or makes no sense, makes the family
// unreadable.
class folder_reader {
public:
    static constexpr size_t line_size = 4096;

    explicit folder_reader(family_sample &sample) : sample_(sample) {}
    family_sample &sample() { return sample_; }

    // The start of the file name of the folder at fd (named rel) into buf.
    file_read text(int fd, const char *rel, const char *name, char *buf, size_t cap);

    // Each line of the file, NUL-terminated, to fn(const char *line).
    template <typename F>
    file_read lines(int fd, const char *rel, const char *name, F &&fn) {
        const int file = kernel::open_at(fd, name, O_RDONLY);
        if (file < 0) return failed(rel, name, errno);
        kernel::line_reader reader(file);
        if (!reader) return failed(rel, name, errno);
        while (reader.next(line_, sizeof line_)) {
            const size_t len = strlen(line_);
            if (len + 1 == sizeof line_ && line_[len - 1] != '\n') {
                nonsense(rel, name, "a line longer than 4095 bytes");
                return file_read::unreadable;
            }
            fn(static_cast<const char *>(line_));
        }
        return file_read::read;
    }

    // A file of one number ("1234\n").
    file_read number(int fd, const char *rel, const char *name, uint64_t &value);
    // A limit file; limited is false for "max" and v1's unlimited value.
    file_read limit(int fd, const char *rel, const char *name, uint64_t &value, bool &limited);
    // A "key value" file into out, its fields in present.
    template <typename Record, size_t N>
    file_read keyed(int fd, const char *rel, const char *name, const keyed_field<Record> (&fields)[N], Record &out,
                    uint64_t &present) {
        return lines(fd, rel, name, [&](const char *line) { parse_keyed(line, fields, out, present); });
    }

    // The lowest limit the file name sets on the folder or a parent the
    // mount shows; false when none sets one.
    bool lowest_limit(const cgroup_folder &folder, const char *name, uint64_t &value);

    // A file that was read but makes no sense.
    void nonsense(const char *rel, const char *name, const char *why);

    // The folder and each parent the mount shows, nearest first:
    // fn(fd, rel). Stops where a parent cannot be opened.
    template <typename F>
    void walk(const cgroup_folder &folder, F &&fn) {
        if (!folder) return;
        char rel[k_rel_size];
        copy_rel(rel, folder.rel);
        fn(folder.fd.get(), static_cast<const char *>(rel));
        kernel::unique_fd at;
        int current = folder.fd.get();
        for (size_t i = 0; i < folder.ancestors; i++) {
            kernel::unique_fd parent(kernel::open_at(current, "..", O_PATH | O_DIRECTORY));
            if (!parent) return;
            at = static_cast<kernel::unique_fd &&>(parent);
            current = at.get();
            to_parent(rel);
            fn(current, static_cast<const char *>(rel));
        }
    }

private:
    static constexpr size_t k_rel_size = 8192;
    static void copy_rel(char (&out)[k_rel_size], const char *rel);
    static void to_parent(char (&rel)[k_rel_size]);
    file_read failed(const char *rel, const char *name, int error);

    family_sample &sample_;
    char line_[line_size] = {};
};

}  // namespace corvane::ext

#endif
