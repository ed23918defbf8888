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

// Writes the tree into a fresh temporary directory and points the backend's
// kernel root at it for the lifetime of the object.
class synthetic_host {
public:
    explicit synthetic_host(const host_shape &shape);
    ~synthetic_host();
    synthetic_host(const synthetic_host &) = delete;
    synthetic_host &operator=(const synthetic_host &) = delete;

private:
    std::string root_;
};

}  // namespace corvane::bench
