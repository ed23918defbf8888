// Ownership of one file descriptor.
#ifndef CORVANE_KERNEL_UNIQUE_FD_H
#define CORVANE_KERNEL_UNIQUE_FD_H

#include <unistd.h>

namespace corvane::kernel {

// Closes the descriptor it holds when destroyed or reset; a negative value means it holds none.
// Copying is deleted and moving empties the source, so a transfer leaves one owner to close it.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() {
        if (fd_ >= 0) close(fd_);
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        // release() empties other before reset() looks at fd_, so assigning an object to itself
        // keeps its descriptor open.
        reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

}  // namespace corvane::kernel

#endif
