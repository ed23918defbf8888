// Descriptors a handle's families keep open between samples, to read a
// procfs or sysfs file again from its start (kernel::reread_small_file)
// instead of opening it by path each time. The handle's options bound how
// many it keeps in all; every family takes from the same budget.
#ifndef CORVANE_EXT_KEPT_DESCRIPTORS_H
#define CORVANE_EXT_KEPT_DESCRIPTORS_H

#include "kernel/unique_fd.h"

#include <cstdint>

namespace corvane::ext {

class descriptor_budget {
public:
    explicit descriptor_budget(uint64_t limit = 0) : limit_(limit) {}
    descriptor_budget(const descriptor_budget &) = delete;
    descriptor_budget &operator=(const descriptor_budget &) = delete;

    // One more kept descriptor; false when the budget is spent.
    bool take() {
        if (used_ >= limit_) return false;
        used_++;
        return true;
    }
    void give_back() {
        if (used_ > 0) used_--;
    }
    uint64_t used() const { return used_; }
    uint64_t limit() const { return limit_; }

private:
    uint64_t limit_;
    uint64_t used_ = 0;
};

// One kept descriptor, counted in its budget while it is open.
class kept_descriptor {
public:
    kept_descriptor() = default;
    kept_descriptor(const kept_descriptor &) = delete;
    kept_descriptor &operator=(const kept_descriptor &) = delete;
    kept_descriptor(kept_descriptor &&other) noexcept : fd_(static_cast<kernel::unique_fd &&>(other.fd_)),
                                                        budget_(other.budget_) {
        other.budget_ = nullptr;
    }
    kept_descriptor &operator=(kept_descriptor &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = static_cast<kernel::unique_fd &&>(other.fd_);
            budget_ = other.budget_;
            other.budget_ = nullptr;
        }
        return *this;
    }
    ~kept_descriptor() { reset(); }

    // Keeps fd when the budget allows (true); otherwise leaves fd to the caller.
    bool keep(int fd, descriptor_budget &budget) {
        reset();
        if (fd < 0 || !budget.take()) return false;
        fd_.reset(fd);
        budget_ = &budget;
        return true;
    }
    // Closes it and gives its place back.
    void reset() {
        if (budget_ != nullptr) budget_->give_back();
        budget_ = nullptr;
        fd_.reset(-1);
    }
    int get() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    kernel::unique_fd fd_;
    descriptor_budget *budget_ = nullptr;
};

}  // namespace corvane::ext

#endif
