// A generated /proc and /sys of a chosen size, for cycles whose cost should
// grow with one dimension of the host alone.
#pragma once

#include <string>

namespace corvane::bench {

struct host_shape {
    int cores = 1;
    int mounts = 1;      // block-device mounts, "/" the first
    int interfaces = 1;  // "lo" the first
    int processes = 1;
    int threads_per_process = 1;
};

// The tree, written into a fresh temporary directory and removed with the
// object.
class synthetic_host {
public:
    explicit synthetic_host(const host_shape &shape);
    ~synthetic_host();
    synthetic_host(const synthetic_host &) = delete;
    synthetic_host &operator=(const synthetic_host &) = delete;

    const std::string &root() const { return root_; }

private:
    std::string root_;
};

// The tree of that shape, written on first use and kept until the program
// ends (a tree of thousands of processes takes seconds to write).
const synthetic_host &synthetic_host_of(const host_shape &shape);

// Points the backend's kernel root at a tree while the object lives.
class kernel_root_scope {
public:
    explicit kernel_root_scope(const synthetic_host &host);
    ~kernel_root_scope();
    kernel_root_scope(const kernel_root_scope &) = delete;
    kernel_root_scope &operator=(const kernel_root_scope &) = delete;
};

}  // namespace corvane::bench
