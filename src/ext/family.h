// What a family of the companion library is made of, and what it gets when
// it samples: the kernel files under the handle's root, the handle's string
// store and its own status of this sample.
//
// A family is a state type with
//   static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_...;
//   static constexpr char name[] = "...";
//   bool sample(family_sample &);  // false only when memory ran out
// default-constructible, listed once in registry.cpp. The handle makes one
// state per family asked for at open and keeps it until close.
#ifndef CORVANE_EXT_FAMILY_H
#define CORVANE_EXT_FAMILY_H

#include "corvane_ext.h"
#include "ext/kept_descriptors.h"
#include "ext/storage.h"
#include "kernel/file_reading.h"

#include <cerrno>
#include <cstddef>

namespace corvane::ext {

// Files below the handle's root folder.
class kernel_files {
public:
    kernel_files(int root_fd, const char *root_text) : root_fd_(root_fd), root_text_(root_text) {}
    // openat(2) of rel ("proc/loadavg") below the root: a descriptor, or -1
    // with errno set.
    int open(const char *rel) const;
    // An O_PATH descriptor of the folder rel below the root, every link on
    // the way resolved as if the root were "/" (an absolute link, a "..",
    // stays below it); -1 with errno set.
    int open_folder(const char *rel) const;
    // The root folder itself, for calls relative to it.
    int root_fd() const { return root_fd_; }
    // The root as the caller named it, without a trailing slash ("" for /).
    const char *root_text() const { return root_text_; }

private:
    int root_fd_;
    const char *root_text_;
};

// A family's outcome of one sample and the reason of a failure.
struct family_result {
    corvane_ext_status status = CORVANE_EXT_NOT_ASKED;
    char message[512] = "";
};

class family_sample {
public:
    family_sample(const kernel_files &files, string_store &strings, family_result &result,
                  descriptor_budget &kept)
        : files_(files), strings_(strings), result_(result), kept_(kept) {}

    const kernel_files &files() const { return files_; }
    string_store &strings() { return strings_; }
    // The handle's budget of descriptors kept between samples.
    descriptor_budget &kept_descriptors() { return kept_; }

    // Reads the small file rel into buf (NUL-terminated): again through
    // kept where it holds a descriptor (up to `end`), else by path, keeping
    // the new descriptor where its own file is on procfs or sysfs and the
    // budget allows. A kept descriptor that fails is closed and the file
    // read by path. False with errno when it cannot be opened or read.
    bool read_kept(kept_descriptor &kept, const char *rel, char *buf, size_t cap, kernel::record_end end);

    // Reads the lines of the procfs table rel with
    // read(kernel::line_reader &): again from its start through kept's
    // descriptor where it holds one that still shows what rel shows (this
    // process opened it, in the namespace it is in now), else by path,
    // keeping the new descriptor where its own file is on procfs and the
    // budget allows. A kept descriptor whose first read fails is closed and
    // rel read by path; one whose later read fails is closed, the lines
    // before it standing, as on the plain path. False with errno when rel
    // cannot be opened or read (read not called).
    template <typename Read>
    bool read_kept_lines(kept_table &kept, const char *rel, Read &&read) {
        const auto through_kept = [&kept, &read](kernel::line_reader &lines) {
            read(lines);
            if (lines.failed()) kept.file.reset();
        };
        if (table_holds(kept)) {
            kernel::line_reader again(kept.file.get(), kernel::line_reader::from_start{});
            if (again) {
                through_kept(again);
                return true;
            }
            kept.file.reset();
        }
        const int fd = open_table(kept, rel);
        if (fd < 0) return false;
        if (fd != kept.file.get()) {
            kernel::line_reader lines(fd);
            if (!lines) return false;
            read(lines);
            return true;
        }
        kernel::line_reader first(fd, kernel::line_reader::from_start{});
        if (!first) {
            const int error = errno;
            kept.file.reset();
            errno = error;
            return false;
        }
        through_kept(first);
        return true;
    }

    // The family starts each sample as read; these say otherwise. The
    // message names the file as the caller sees it (root included). Of
    // several, the first reason stands, an unreadable file before one this
    // kernel does not have.
    void unreadable(const char *rel, int error);
    void unreadable(const char *rel, const char *why);
    void unsupported(const char *rel, const char *why);

private:
    // Whether kept holds a descriptor that may be read again (closed when
    // not: another process, another namespace).
    bool table_holds(kept_table &kept);
    // rel opened by path, kept in kept where it may be (then kept's own);
    // -1 with errno.
    int open_table(kept_table &kept, const char *rel);
    // The text of the namespace link into name (NUL-terminated); false when
    // it cannot be read or does not fit.
    bool namespace_of(const char *link, char *name, size_t cap) const;
    void fail(corvane_ext_status status, const char *rel, const char *why);

    const kernel_files &files_;
    string_store &strings_;
    family_result &result_;
    descriptor_budget &kept_;
};

// What the handle knows of a family without knowing its type.
struct family_entry {
    corvane_ext_family id;
    const char *name;
    size_t state_size;
    size_t state_align;
};

}  // namespace corvane::ext

#endif
