// The handle behind corvane_ext *, and the helpers the families' accessors
// share: finding a family's state and copying a record out at the caller's
// size.
#ifndef CORVANE_EXT_HANDLE_H
#define CORVANE_EXT_HANDLE_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/kept_mount_table.h"
#include "ext/storage.h"
#include "kernel/unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define CORVANE_EXT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CORVANE_EXT_PRINTF(fmt, args)
#endif

struct corvane_ext {
    struct slot {
        void *state = nullptr;  // the family's, when it was asked for
        corvane::ext::family_result result;
    };

    explicit corvane_ext(uint64_t kept_descriptors) : kept(kept_descriptors) {}

    corvane::kernel::unique_fd root;
    char *root_text = nullptr;  // without a trailing slash; "" for /
    uint64_t families = 0;
    slot *slots = nullptr;  // one per family the library knows
    corvane::ext::string_store strings;
    corvane::ext::descriptor_budget kept;  // outlives the families' states, which hold its descriptors
    // The reader's mount table, watched while files are kept (released at close).
    corvane::ext::kept_mount_table mounts{"proc/self/mountinfo", "proc/self"};
    mutable char error[512] = "";
};

namespace corvane::ext {

// Records the text of a failed call on the handle (when there is one) and
// returns code.
int fail(const corvane_ext *handle, int code, const char *format, ...) CORVANE_EXT_PRINTF(3, 4);

// The state of a family that was read in the last sample, or nullptr.
template <typename State>
const State *read_family(const corvane_ext *handle, corvane_ext_family id) {
    if (handle == nullptr) return nullptr;
    const corvane_ext::slot &slot = handle->slots[id];
    if (slot.state == nullptr || slot.result.status != CORVANE_EXT_READ) return nullptr;
    return static_cast<const State *>(slot.state);
}

// Copies a record of the library's layout (record_size bytes) into the
// caller's struct of out_size bytes: the part both know, then zeros. A
// missing record (its family not read) gives zeros and -ENODATA.
int copy_record(const corvane_ext *handle, const void *record, size_t record_size, void *out,
                size_t out_size, const char *what);

// Row index of count rows (row: that row, or nullptr when the family was
// not read or index is past the end), as copy_record does; -ERANGE past
// the end.
int copy_row_at(const corvane_ext *handle, const void *row, size_t row_size, bool read, size_t index, size_t count,
                void *out, size_t out_size, const char *what);

// Row index of a table (nullptr when the family was not read).
template <typename Row>
int copy_row(const corvane_ext *handle, const table<Row> *rows, size_t index, void *out, size_t out_size,
             const char *what) {
    const size_t count = rows != nullptr ? rows->size() : 0;
    return copy_row_at(handle, index < count ? &(*rows)[index] : nullptr, sizeof(Row), rows != nullptr, index, count,
                       out, out_size, what);
}

}  // namespace corvane::ext

#endif
