// Reading kernel files with plain read(2) into fixed buffers.
//
// The kernel produces a file of one record (/proc/stat, meminfo, uptime,
// file-nr, a sysfs attribute) whole and hands out as much of it as each read
// asks for, so a short read is its end and no read is needed to see it.
// Files of many records (mounts, diskstats, net/dev) may read short before
// their end and are read until read(2) returns 0.
//
// Signals do not cut a record short: seq_file builds the whole record before
// it copies any of it out and looks at no signal while doing so, so a
// pending signal makes read(2) fail with EINTR before the first byte (read
// again) or leaves it whole; only getdents64 answers short (see listing.h).
#ifndef CORVANE_KERNEL_FILE_READING_H
#define CORVANE_KERNEL_FILE_READING_H

#include "kernel/unique_fd.h"

#include <cstddef>

namespace corvane::kernel {

// Where a read of a file of one record stops: at the first short read (the
// kernel's rule above), or only where read(2) returns 0, as for any file.
enum class record_end { short_read, zero_read };

// Reads the start of a small file of one record into buf, NUL-terminated,
// and closes fd; false when the file cannot be opened (fd < 0) or its first
// read fails.
bool read_small_file(int fd, char *buf, size_t cap, record_end end = record_end::short_read);

// Lines of a file, handed out as fgets would hand them to a buffer of the
// caller's size: a longer line arrives in pieces.
class line_reader {
public:
    enum layout { records, one_record };
    // Takes ownership of fd. A file whose first read fails (a directory, an
    // I/O error) counts as one that cannot be opened.
    explicit line_reader(int fd, layout kind = records);
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // The next line (or piece of one) into out, NUL-terminated; false at the
    // end of the file.
    bool next(char *out, size_t cap);

    // Drops what is left of a line that next() handed out only in part.
    void skip_rest();

    // The start of the next line (at most cap - 1 bytes), the rest of a
    // longer one dropped; false at the end of the file.
    bool next_line(char *out, size_t cap);

private:
    bool fill();

    unique_fd fd_;
    bool one_record_;
    bool at_end_ = false;
    bool unreadable_ = false;
    size_t pos_ = 0;
    size_t len_ = 0;
    char buf_[4096];
};

}  // namespace corvane::kernel

#endif
