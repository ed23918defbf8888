// Directory listings with getdents64 into a fixed buffer.
#ifndef CORVANE_KERNEL_LISTING_H
#define CORVANE_KERNEL_LISTING_H

#include "kernel/interrupted.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>

namespace corvane::kernel {

// getdents64 writes dirent64 records, which are read in place.
template <size_t N>
struct alignas(dirent64) dirent_buffer {
    char bytes[N];
};

// The largest record getdents64 writes: a 255-byte name and its NUL after
// the fixed fields, rounded up to 8 bytes.
constexpr size_t k_max_dirent_size = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

// Calls fn with the name of each entry of an open directory; false when
// getdents64 failed (after the entries it gave before).
//
// A listing ends only when getdents64 returns 0: an answer that leaves room
// in the buffer is no sign of the end, since the kernel also stops filling
// after the first entry whenever a signal is pending for the caller.
template <size_t N, typename F>
bool for_each_entry(int dirfd, dirent_buffer<N> &buf, F &&fn) {
    static_assert(N > k_max_dirent_size, "room for more than one entry");
    for (;;) {
        const ssize_t n = retry_interrupted([&] { return getdents64(dirfd, buf.bytes, N); });
        if (n <= 0) return n == 0;
        for (ssize_t off = 0; off < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buf.bytes + off);
            fn(entry->d_name);
            off += entry->d_reclen;
        }
    }
}

}  // namespace corvane::kernel

#endif
