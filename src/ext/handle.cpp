// The handle's life: open, sample, status and error texts, close.
#include "ext/handle.h"

#include "ext/registry.h"
#include "kernel/interrupted.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using corvane::ext::fail;
using corvane::ext::family_at;
using corvane::ext::family_count;

namespace {

// The bits of each option set this library knows.
constexpr uint64_t k_known_cpu_bits = CORVANE_EXT_CPU_READ_FREQUENCY | CORVANE_EXT_CPU_READ_CPUFREQ;
constexpr uint64_t k_known_host_bits = CORVANE_EXT_HOST_SKIP_PROCESS_COUNT;
constexpr uint64_t k_known_processes_bits = CORVANE_EXT_PROCESSES_WITHOUT_STATM;
constexpr uint64_t k_known_memory_bits = CORVANE_EXT_MEMORY_SKIP_VMSTAT;
constexpr uint64_t k_known_net_bits = CORVANE_EXT_NET_SKIP_LINKS;
constexpr uint64_t k_known_disks_bits = CORVANE_EXT_DISKS_SKIP_SYSFS;

// The options a caller of the first layout passes: its struct ends here.
constexpr size_t k_first_options_size = offsetof(corvane_ext_options, families) + sizeof(uint64_t);

// Reads the caller's options at its size: the part both know, defaults for
// the rest, and a larger struct only when what this library does not know
// of it is zero.
int read_options(const corvane_ext_options *given, corvane_ext_options &out) {
    // Defaults go in first, so that fields beyond the end of a shorter caller's struct keep them
    // after the copy below.
    out = corvane_ext_options{};
    if (given->size < k_first_options_size) return -EINVAL;
    const auto *bytes = reinterpret_cast<const unsigned char *>(given);
    // Bytes past this library's struct may hold options it cannot honour. Zeros there mean that
    // nothing unknown was asked for; any other value is refused instead of being dropped silently.
    for (size_t i = sizeof out; i < given->size; i++)
        if (bytes[i] != 0) return -E2BIG;
    memcpy(&out, given, given->size < sizeof out ? given->size : sizeof out);
    // The copy brought the caller's size along. From here on the struct has this library's full
    // layout, so its size says so.
    out.size = sizeof out;
    return 0;
}

// Gives a malloc'ed copy that the handle owns and close frees, or nullptr when memory ran out.
// Slashes are cut from the end only: "/srv/tree//" becomes "/srv/tree", and "/" becomes "", which
// host_family::read_names takes as the sign of the running system.
char *copy_root_text(const char *root) {
    size_t len = strlen(root);
    while (len > 0 && root[len - 1] == '/') len--;
    auto *text = static_cast<char *>(malloc(len + 1));
    if (text != nullptr) {
        memcpy(text, root, len);
        text[len] = '\0';
    }
    return text;
}

void *make_state(const corvane::ext::family_entry &family, const corvane_ext_options &options) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 16 give (100 + 15) / 16 * 16 = 112.
    const size_t size = (family.state_size + family.state_align - 1) / family.state_align * family.state_align;
    void *state = aligned_alloc(family.state_align, size);
    if (state != nullptr) corvane::ext::construct_family(static_cast<size_t>(family.id), state, options);
    return state;
}

// The cast to size_t turns a negative id into a huge number, so one comparison refuses ids on both
// sides of the range before they index the slots.
bool known(const corvane_ext *handle, corvane_ext_family family) {
    return handle != nullptr && static_cast<size_t>(family) < family_count();
}

// Whole files kept open show what was mounted where they were opened: a
// change of the reader's mount table since the last sample (or one that
// cannot be watched; the watch starts with the first whole file kept) has
// them opened again by path. Fixture trees, whose
// files tests keep on any file system, have no mount table to watch.
void watch_mounts(corvane_ext &handle, const corvane::ext::kernel_files &files) {
    // The order matters: the mount table is asked about only when whole files are kept and the
    // tree is not a fixture.
    if (handle.kept.whole_files() == 0 || handle.kept.keeps_on_any_filesystem() || handle.mounts.unchanged(files))
        return;
    handle.kept.mounts_changed();
    const int fd = handle.mounts.open(files, handle.kept);
    // Nothing is read from the descriptor here. It belongs to this function, so it is closed at
    // once.
    if (fd >= 0) close(fd);
}

}  // namespace

namespace corvane::ext {

// Accessors hold a const handle, which is why error is mutable. A text longer than the buffer is
// cut and still ends in a null byte; each failure replaces the text of the one before.
int fail(const corvane_ext *handle, int code, const char *format, ...) {
    if (handle != nullptr) {
        va_list args;
        va_start(args, format);
        vsnprintf(handle->error, sizeof handle->error, format, args);
        va_end(args);
    }
    return code;
}

int copy_record(const corvane_ext *handle, const void *record, size_t record_size, void *out, size_t out_size,
                const char *what) {
    if (handle == nullptr) return -EINVAL;
    // The smallest struct accepted has room for one uint64_t.
    if (out == nullptr || out_size < sizeof(uint64_t))
        return fail(handle, -EINVAL, "%s: no room for a record (%zu bytes)", what, out == nullptr ? 0 : out_size);
    // With a record of 48 bytes, a caller's 64 get 48 copied and 16 zeroed, while a caller's 32
    // get the first 32 and no zeros.
    const size_t known_size = out_size < record_size ? out_size : record_size;
    if (record == nullptr) {
        // The whole struct is cleared, so a caller that ignores the return value finds no values
        // left from an earlier call.
        memset(out, 0, out_size);
        return fail(handle, -ENODATA, "%s was not read in the last sample", what);
    }
    memcpy(out, record, known_size);
    memset(static_cast<char *>(out) + known_size, 0, out_size - known_size);
    return 0;
}

int copy_row_at(const corvane_ext *handle, const void *row, size_t row_size, bool read, size_t index, size_t count,
                void *out, size_t out_size, const char *what) {
    // Only a family that was read can have an index out of range. One that was not read also comes
    // with a count of 0, but goes on to copy_record for -ENODATA. Here copy_record is called to
    // zero the caller's struct, and its text and code are then replaced by the range error.
    if (read && index >= count) {
        copy_record(handle, nullptr, row_size, out, out_size, what);
        return fail(handle, -ERANGE, "%s has no row %zu (%zu rows)", what, index, count);
    }
    return copy_record(handle, row, row_size, out, out_size, what);
}

}  // namespace corvane::ext

extern "C" {

uint64_t corvane_ext_known_families(void) { return corvane::ext::known_families(); }

int corvane_ext_open(const corvane_ext_options *options, corvane_ext **out) {
    if (out == nullptr) return -EINVAL;
    *out = nullptr;
    if (options == nullptr) return -EINVAL;
    corvane_ext_options wanted;
    if (const int rc = read_options(options, wanted); rc != 0) return rc;
    // A family or option bit this library does not know fails the open, so a caller learns of it
    // here instead of missing data later. Option bits are checked even for families that were not
    // asked for.
    if ((wanted.families & ~corvane::ext::known_families()) != 0) return -EINVAL;
    if ((wanted.cpu & ~k_known_cpu_bits) != 0 || (wanted.host & ~k_known_host_bits) != 0 ||
        (wanted.processes & ~k_known_processes_bits) != 0 || (wanted.memory & ~k_known_memory_bits) != 0 ||
        (wanted.net & ~k_known_net_bits) != 0 || (wanted.disks & ~k_known_disks_bits) != 0)
        return -EINVAL;

    const char *root = wanted.root != nullptr ? wanted.root : "/";
    // O_PATH gives a descriptor that serves only to resolve paths below it, and O_DIRECTORY
    // refuses a root that is no folder. It is opened before the handle is allocated, so a failure
    // has nothing to undo.
    corvane::kernel::unique_fd root_fd(corvane::kernel::open_file(root, O_PATH | O_DIRECTORY));
    if (!root_fd) return -errno;

    void *memory = malloc(sizeof(corvane_ext));
    if (memory == nullptr) return -ENOMEM;
    // Built in malloc'ed memory, so running out of memory is an error code and not an exception.
    // Close must therefore call the destructor itself and then free.
    auto *handle = new (memory) corvane_ext(wanted.kept_descriptors);
    handle->root = static_cast<corvane::kernel::unique_fd &&>(root_fd);
    handle->families = wanted.families;
    handle->root_text = copy_root_text(root);
    handle->slots = static_cast<corvane_ext::slot *>(calloc(family_count(), sizeof(corvane_ext::slot)));
    if (handle->slots != nullptr)
        for (size_t i = 0; i < family_count(); i++) new (&handle->slots[i]) corvane_ext::slot();
    // From here on a failure only clears complete. The loop stops at the first state that cannot
    // be made, and the single exit below cleans up.
    bool complete = handle->root_text != nullptr && handle->slots != nullptr;
    for (size_t i = 0; complete && i < family_count(); i++) {
        if ((wanted.families & CORVANE_EXT_FAMILY_BIT(i)) == 0) continue;
        // The slot index, the position in the registry and the family's id must be the same
        // number: the state is constructed by id, sampled and destroyed by index, and looked up by
        // id.
        handle->slots[i].state = make_state(family_at(i), wanted);
        complete = handle->slots[i].state != nullptr;
    }
    if (!complete) {
        // Close copes with a half-built handle: it skips slots without a state, and slots or
        // root_text may be nullptr.
        corvane_ext_close(handle);
        return -ENOMEM;
    }
    *out = handle;
    return 0;
}

int corvane_ext_sample(corvane_ext *handle) {
    if (handle == nullptr) return -EINVAL;
    // Records copied out earlier hold pointers to texts in this store, so a caller must not use
    // them after the next sample begins.
    handle->strings.clear();
    const corvane::ext::kernel_files files(handle->root.get(), handle->root_text);
    // With a limit of 0 no descriptor is kept, so there is nothing a mount change could make
    // stale.
    if (handle->kept.limit() > 0) watch_mounts(*handle, files);
    for (size_t i = 0; i < family_count(); i++) {
        corvane_ext::slot &slot = handle->slots[i];
        // The status is set before the family runs, since the family reports what it could not
        // read through this same result.
        slot.result.status = slot.state != nullptr ? CORVANE_EXT_READ : CORVANE_EXT_NOT_ASKED;
        slot.result.message[0] = '\0';
        if (slot.state == nullptr) continue;
        corvane::ext::family_sample sample(files, handle->strings, slot.result, handle->kept);
        if (!corvane::ext::sample_family(i, slot.state, sample)) {
            // False from a family means that memory ran out. Families already read in this round
            // are withdrawn too, so read_family gives nullptr for each and no accessor serves part
            // of a sample.
            for (size_t j = 0; j < family_count(); j++) {
                handle->slots[j].result.status = CORVANE_EXT_NOT_ASKED;
                handle->slots[j].result.message[0] = '\0';
            }
            return fail(handle, -ENOMEM, "out of memory while reading %s", family_at(i).name);
        }
    }
    return 0;
}

const char *corvane_ext_error(const corvane_ext *handle) {
    return handle != nullptr ? handle->error : "no handle";
}

corvane_ext_status corvane_ext_family_status(const corvane_ext *handle, corvane_ext_family family) {
    return known(handle, family) ? handle->slots[family].result.status : CORVANE_EXT_NOT_ASKED;
}

const char *corvane_ext_family_error(const corvane_ext *handle, corvane_ext_family family) {
    return known(handle, family) ? handle->slots[family].result.message : "";
}

void corvane_ext_close(corvane_ext *handle) {
    if (handle == nullptr) return;
    // The table's descriptor goes back to the budget while both still exist. The families' states
    // follow for the same reason: they hold descriptors of kept, which is destroyed only with the
    // handle.
    handle->mounts.release(handle->kept);
    if (handle->slots != nullptr) {
        for (size_t i = 0; i < family_count(); i++) {
            if (handle->slots[i].state == nullptr) continue;
            corvane::ext::destroy_family(i, handle->slots[i].state);
            free(handle->slots[i].state);
        }
        free(static_cast<void *>(handle->slots));
    }
    free(handle->root_text);
    handle->~corvane_ext();
    free(handle);
}

}  // extern "C"
