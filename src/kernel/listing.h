// Directory listings with getdents64 into a fixed buffer.
#ifndef CORVANE_KERNEL_LISTING_H
#define CORVANE_KERNEL_LISTING_H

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

// Calls fn with the name of each entry of an open directory.
template <size_t N, typename F>
void for_each_entry(int dirfd, dirent_buffer<N> &buf, F &&fn) {
    static_assert(N > k_max_dirent_size, "room for more than one entry");
    for (;;) {
        const ssize_t n = getdents64(dirfd, buf.bytes, N);
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buf.bytes + off);
            fn(entry->d_name);
            off += entry->d_reclen;
        }
        // The kernel stops filling the buffer only at an entry that does not
        // fit: with room left for the largest one, the listing is complete.
        if (N - static_cast<size_t>(n) >= k_max_dirent_size) return;
    }
}

}  // namespace corvane::kernel

#endif
