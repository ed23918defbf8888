// Reading kernel files with plain read(2) into fixed buffers.
//
// A file is read until read(2) returns 0: a short read is its end only
// where the kernel generates the file whole per read. Sysfs does so for an
// attribute, handing out as much of it as each read asks for, so there a
// short read is the end and no read is needed to see it (record_end_of says
// whether a directory's files are such). Anywhere else a short read may come
// before the end: files of many records (mounts, diskstats, net/dev), any
// file on tmpfs, ext4, NFS, or on FUSE, which serves /proc/meminfo,
// /proc/stat and others in containers (LXCFS) even where /proc is procfs.
//
// Signals do not cut a sysfs attribute short: seq_file builds the whole
// record before it copies any of it out and looks at no signal while doing
// so, so a pending signal makes read(2) fail with EINTR before the first
// byte (read again) or leaves it whole; only getdents64 answers short (see
// listing.h).
#ifndef CORVANE_KERNEL_FILE_READING_H
#define CORVANE_KERNEL_FILE_READING_H

#include "kernel/unique_fd.h"

#include <sys/types.h>

#include <cstddef>

namespace corvane::kernel {

// Where a read of a small file stops: only where read(2) returns 0, as for
// any file, or at the first short read (the rule of sysfs attributes above).
enum class record_end { zero_read, short_read };

// short_read when dir (any descriptor, O_PATH too) is on sysfs, so that the
// attributes below it end at their first short read; zero_read elsewhere.
// One fstatfs.
record_end record_end_of(int dir);

// Reads the start of a small file into buf, NUL-terminated, and closes fd;
// false when the file cannot be opened (fd < 0) or its first read fails.
bool read_small_file(int fd, char *buf, size_t cap, record_end end = record_end::zero_read);

// The same through a descriptor kept open between samples, from offset 0
// with pread(2), leaving fd open: procfs and sysfs make their record anew
// for a read at offset 0, so a kept /proc/PID/stat or sysfs attribute
// gives the figure of now without a path lookup. False with errno when the
// first read fails: ESRCH for a process that ended (a PID given again is
// another process, which the old descriptor never reads), ENODEV for a
// sysfs object that went away.
bool reread_small_file(int fd, char *buf, size_t cap, record_end end = record_end::zero_read);

// Lines of a file, handed out as fgets would hand them to a buffer of the
// caller's size: a longer line arrives in pieces.
class line_reader {
public:
    // Takes ownership of fd, read until read(2) returns 0. A file whose
    // first read fails (a directory, an I/O error) counts as one that
    // cannot be opened.
    explicit line_reader(int fd);
    // The lines of a descriptor kept open between samples (its owner's,
    // left open), read again from offset 0 with pread(2) at increasing
    // offsets until it returns 0: procfs's seq_file makes its record anew
    // for a read at offset 0, and hands the rest out from that record.
    struct from_start {};
    line_reader(int kept_fd, from_start tag);
    ~line_reader();
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;
    // False when the first read failed (errno says why), as for a file that
    // cannot be opened.
    explicit operator bool() const { return fd_ >= 0; }
    // Whether a read after the first failed: the lines handed out end
    // there, as they would at the end of the file.
    bool failed() const { return failed_; }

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

    int fd_;
    bool owned_;
    bool at_end_ = false;
    bool failed_ = false;
    off_t offset_ = 0;  // of the next pread(2) of a kept descriptor
    size_t pos_ = 0;
    size_t len_ = 0;
    char buf_[4096];
};

}  // namespace corvane::kernel

#endif
