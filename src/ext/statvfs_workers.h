// statvfs of file systems that may never answer (a network file system
// whose server is gone), in threads of their own, so that the sampling
// thread waits for them only until a deadline.
//
// A worker takes one mount point at a time. The caller hands it over and
// waits for the answer until the deadline; a worker that has not answered
// by then stays blocked in its call and is not given another, and while it
// is blocked the same mount point is not asked again. Workers start when
// first needed, at most k_max_workers of them, and are kept for the next
// sample. The destructor ends the free ones and leaves each blocked one to
// free itself when its call returns.
#ifndef CORVANE_EXT_STATVFS_WORKERS_H
#define CORVANE_EXT_STATVFS_WORKERS_H

#include <sys/statvfs.h>
#include <time.h>

#include <cstddef>

namespace corvane::ext {

// statvfs of path (absolute, as a mount table names it) below the folder
// root_fd: 0, or an errno value.
using measure_fn = int (*)(int root_fd, const char *path, struct statvfs *out);

// On a function that calls a measure_fn: clang's -fsanitize=function check
// of that call needs the C++ part of the sanitizer's runtime, which a C
// program linking the shared object does not bring.
#if defined(__clang__)
#define CORVANE_EXT_CALLS_MEASURE __attribute__((no_sanitize("function")))
#else
#define CORVANE_EXT_CALLS_MEASURE
#endif

class statvfs_workers {
public:
    static constexpr size_t k_max_workers = 4;

    enum outcome { measured, failed, timed_out, still_waiting, no_worker };
    struct answer {
        outcome what;
        int error;  // of failed
        struct statvfs fs;  // of measured
    };

    statvfs_workers() = default;
    ~statvfs_workers();
    statvfs_workers(const statvfs_workers &) = delete;
    statvfs_workers &operator=(const statvfs_workers &) = delete;

    // Measures path through a worker, waiting until deadline (of
    // CLOCK_MONOTONIC) at most. false only when memory ran out.
    bool measure(int root_fd, measure_fn fn, const char *path, const timespec &deadline, answer &out);

    // Workers started (for tests: the bound holds).
    size_t started() const { return count_; }

private:
    struct worker;
    worker *free_worker(const char *path, bool &path_blocked);

    worker *workers_[k_max_workers] = {};
    size_t count_ = 0;
};

}  // namespace corvane::ext

#endif
