/*
 * Repeats read or pread until the caller's buffer is full or the data ends, for a small file at
 * once or for lines cut from a block buffer. line_reader fills its first block in the constructor,
 * so a failed first read shows before any line is asked for. next() and skip_rest() then consume
 * buf_ and call fill() once it is used up.
 */
#include "kernel/file_reading.h"

#include "kernel/interrupted.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::kernel {

// When statfs fails the choice is zero_read, which costs one more read but cuts nothing off.
record_end record_end_of(int dir) {
    struct statfs fs;
    return dir >= 0 && statfs_of(dir, fs) == 0 && fs.f_type == SYSFS_MAGIC ? record_end::short_read
                                                                           : record_end::zero_read;
}

namespace {

// Reads from offset `from` on: read(2) at the file's position, or pread(2).
template <typename ReadAt>
bool read_small(char *buf, size_t cap, record_end end, ReadAt &&read_at) {
    // cap must be at least 1, as the NUL is written even when nothing was read. A failure after
    // the first bytes keeps them and returns true.
    size_t len = 0;
    while (len + 1 < cap) {
        const size_t want = cap - 1 - len;
        const ssize_t n = read_at(buf + len, want, len);
        if (n < 0 && len == 0) return false;  // a directory, an I/O error: unreadable
        if (n <= 0) break;
        len += static_cast<size_t>(n);
        if (end == record_end::short_read && static_cast<size_t>(n) < want)
            break;  // the end of the record
    }
    buf[len] = '\0';
    return true;
}

}  // namespace

bool read_small_file(int fd, char *buf, size_t cap, record_end end) {
    if (fd < 0) return false;
    const unique_fd file(fd);
    return read_small(buf, cap, end, [&](char *to, size_t want, size_t) { return read_some(file.get(), to, want); });
}

bool reread_small_file(int fd, char *buf, size_t cap, record_end end) {
    if (fd < 0) return false;
    return read_small(buf, cap, end, [&](char *to, size_t want, size_t from) {
        return read_some_at(fd, to, want, static_cast<off_t>(from));
    });
}

line_reader::line_reader(int fd) : fd_(fd), owned_(true) {
    if (fd_ >= 0 && !fill() && failed_) {
        // An empty file leaves failed_ false and stays open. errno is kept across close(), which
        // may change it.
        const int error = errno;
        close(fd_);
        fd_ = -1;
        errno = error;
    }
}

line_reader::line_reader(int kept_fd, from_start /*tag*/) : fd_(kept_fd), owned_(false) {
    if (fd_ >= 0 && !fill() && failed_) fd_ = -1;  // errno as pread left it
}

line_reader::~line_reader() {
    if (owned_ && fd_ >= 0) close(fd_);
}

bool line_reader::next(char *out, size_t cap) {
    size_t n = 0;
    bool newline = false;
    // With cap 4 the line "abcdef\n" comes as "abc", "def" and "\n". A cap below 2 has no room for
    // a byte and looks like the end of the file.
    while (!newline && n + 1 < cap && (pos_ < len_ || fill())) {
        size_t take = len_ - pos_;
        if (take > cap - 1 - n) take = cap - 1 - n;
        const char *start = buf_ + pos_;
        if (const void *nl = memchr(start, '\n', take)) {
            take = static_cast<size_t>(static_cast<const char *>(nl) - start) + 1;
            newline = true;
        }
        memcpy(out + n, start, take);
        n += take;
        pos_ += take;
    }
    out[n] = '\0';
    return n > 0;
}

void line_reader::skip_rest() {
    while (pos_ < len_ || fill()) {
        const char *start = buf_ + pos_;
        if (const void *nl = memchr(start, '\n', len_ - pos_)) {
            pos_ += static_cast<size_t>(static_cast<const char *>(nl) - start) + 1;
            return;
        }
        pos_ = len_;
    }
}

bool line_reader::next_line(char *out, size_t cap) {
    if (!next(out, cap)) return false;
    // A last line without a newline gets here too; skip_rest() then just meets the end.
    if (strchr(out, '\n') == nullptr) skip_rest();
    return true;
}

// Overwrites buf_, so it must be used up first. at_end_ makes the first 0 or error final, and
// failed_ then keeps its value.
bool line_reader::fill() {
    if (fd_ < 0 || at_end_) return false;
    const ssize_t n = owned_ ? read_some(fd_, buf_, sizeof buf_) : read_some_at(fd_, buf_, sizeof buf_, offset_);
    failed_ = n < 0;
    if (n <= 0) {
        at_end_ = true;
        return false;
    }
    offset_ += n;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
}

}  // namespace corvane::kernel
