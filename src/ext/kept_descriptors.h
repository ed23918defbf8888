// Descriptors a handle's families keep open between samples, to read a
// procfs or sysfs file again from its start (kernel::reread_small_file)
// instead of opening it by path each time. The handle's options bound how
// many it keeps in all; every family takes from the same budget.
#ifndef CORVANE_EXT_KEPT_DESCRIPTORS_H
#define CORVANE_EXT_KEPT_DESCRIPTORS_H

#include "ext/storage.h"
#include "kernel/file_reading.h"
#include "kernel/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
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
    // Room for n more.
    bool has_room(uint64_t n) const { return limit_ - used_ >= n; }
    uint64_t used() const { return used_; }
    uint64_t limit() const { return limit_; }

    // Whether a folder's files (or a file: any descriptor) may be kept: only
    // on procfs, sysfs or cgroupfs, which make a file's record anew at each
    // read from offset 0 (one fstatfs).
    // Tests compare the kept path with the plain one over fixture trees,
    // and allow any file system for that (keep_on_any_filesystem).
    bool may_keep_below(int dir) const;
    void keep_on_any_filesystem() { any_filesystem_ = true; }
    bool keeps_on_any_filesystem() const { return any_filesystem_; }

    // The changes the handle saw of the reader's mount table: a whole file
    // kept before the last one is opened again by path (a file mounted over
    // it since, as LXCFS mounts its meminfo, shows only there).
    uint64_t mounts_seen() const { return mounts_seen_; }
    void mounts_changed() { mounts_seen_++; }
    // Whole files kept (kept_descriptor), among used().
    uint64_t whole_files() const { return whole_files_; }
    void whole_file_kept() { whole_files_++; }
    void whole_file_closed() {
        if (whole_files_ > 0) whole_files_--;
    }

private:
    uint64_t limit_;
    uint64_t used_ = 0;
    uint64_t mounts_seen_ = 0;
    uint64_t whole_files_ = 0;
    bool any_filesystem_ = false;
};

// Whether fd is on procfs itself, whatever the test switch says: for what
// only procfs does (poll(2) of a kept mountinfo says whether the mount
// table changed).
bool on_procfs(int fd);

// One kept descriptor of a whole file, counted in its budget while it is
// open.
class kept_descriptor {
public:
    kept_descriptor() = default;
    kept_descriptor(const kept_descriptor &) = delete;
    kept_descriptor &operator=(const kept_descriptor &) = delete;
    kept_descriptor(kept_descriptor &&other) noexcept : fd_(static_cast<kernel::unique_fd &&>(other.fd_)),
                                                        budget_(other.budget_), mounts_seen_(other.mounts_seen_) {
        other.budget_ = nullptr;
    }
    kept_descriptor &operator=(kept_descriptor &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = static_cast<kernel::unique_fd &&>(other.fd_);
            budget_ = other.budget_;
            mounts_seen_ = other.mounts_seen_;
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
        mounts_seen_ = budget.mounts_seen();
        budget.whole_file_kept();
        return true;
    }
    // Whether the mount table changed since it was kept.
    bool outlived_mounts() const { return budget_ != nullptr && budget_->mounts_seen() != mounts_seen_; }
    // Closes it and gives its place back.
    void reset() {
        if (budget_ != nullptr) {
            budget_->whole_file_closed();
            budget_->give_back();
        }
        budget_ = nullptr;
        fd_.reset(-1);
    }
    int get() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    kernel::unique_fd fd_;
    descriptor_budget *budget_ = nullptr;
    uint64_t mounts_seen_ = 0;
};

// A procfs table of many lines (/proc/stat, /proc/net/dev) kept between
// samples and read again from its start as lines
// (family_sample::read_kept_lines). It is read again only by the process
// that opened it: a child after fork(2) shares the open file, and the
// record seq_file hands out in pieces, with its parent. A table that
// follows the reader's namespace at open (/proc/net/dev) names the
// namespace's link (proc/self/ns/net), whose text ("net:[4026531840]")
// each sample compares with that of the namespace it was opened in: the
// open table holds that namespace, so no other one has its number while it
// is kept (one readlink, cheaper than a stat, which follows the link).
struct kept_table {
    explicit kept_table(const char *namespace_link = nullptr) : follows(namespace_link) {}

    const char *follows;
    kept_descriptor file;
    pid_t opener = 0;
    char namespace_name[48] = "";
};

// A kept descriptor in a C record of a family's state (trivially
// copyable, so that it lives in a table<>); a zeroed record holds none.
// Its owner closes it with release().
struct kept_slot {
    int held;  // the descriptor + 1; 0: none

    bool open() const { return held != 0; }
    int fd() const { return held - 1; }
    // Keeps fd when the budget allows (true); otherwise leaves fd to the caller.
    bool keep(int fd, descriptor_budget &budget) {
        if (fd < 0 || held != 0 || !budget.take()) return false;
        held = fd + 1;
        return true;
    }
    // Closes it and gives its place back.
    void release(descriptor_budget &budget);
};

// The kept state of a table's rows (a C record type with
// `void release(descriptor_budget &)`, closing its slots): the last
// sample's entries, and this sample's, which take over those of the rows
// seen again. Entries of rows not seen again close their descriptors when
// the sample ends.
template <typename Entry>
class kept_rows {
public:
    kept_rows() = default;
    kept_rows(const kept_rows &) = delete;
    kept_rows &operator=(const kept_rows &) = delete;
    ~kept_rows() {
        if (budget_ == nullptr) return;
        release(known_);
        release(learning_);
    }

    void start(descriptor_budget &budget) {
        budget_ = &budget;
        learning_.clear();
        hint_ = 0;
    }
    // This sample's entry of a row: a copy of the last sample's entry that
    // same() matches (the hint first: the kernel's tables keep their order),
    // which no longer matches anything ("carried"), or a zeroed one;
    // nullptr when memory ran out.
    template <typename Same>
    Entry *take(Same &&same, bool &carried) {
        carried = false;
        Entry *entry = learning_.append();
        if (entry == nullptr) return nullptr;
        Entry *before = nullptr;
        if (hint_ < known_.size() && same(known_[hint_])) before = &known_[hint_++];
        for (size_t i = 0; before == nullptr && i < known_.size(); i++)
            if (same(known_[i])) {
                before = &known_[i];
                hint_ = i + 1;
            }
        if (before != nullptr) {
            *entry = *before;
            *before = Entry{};  // its descriptors are the new entry's now
            carried = true;
        }
        return entry;
    }
    // Ends the sample: this sample's entries are the known ones; after a
    // sample cut short (ok false, or memory ran out here) none is. false
    // when memory ran out.
    bool finish(bool ok) {
        release(known_);
        known_.clear();
        if (ok && known_.append_copies(learning_.begin(), learning_.size())) {
            learning_.clear();
            return true;
        }
        release(learning_);
        learning_.clear();
        return false;
    }

private:
    void release(table<Entry> &entries) {
        for (Entry &entry : entries) entry.release(*budget_);
    }

    table<Entry> known_;
    table<Entry> learning_;
    size_t hint_ = 0;
    descriptor_budget *budget_ = nullptr;
};

// What reading a file through a slot gave.
enum class kept_read {
    read,        // buf holds the file
    unreadable,  // it could not be opened or read (kept: absent for now)
    lost,        // the kept descriptor failed (the object went away:
                 // ENODEV): closed; read the row again by path
};

// Reads rel below dir into buf (NUL-terminated): again through the slot's
// descriptor when it holds one, else by path, keeping the new descriptor
// in the slot when keep is set, its first read succeeded (or failed only
// because the figure is absent for now: EINVAL, EOPNOTSUPP, ENODATA,
// ENOTSUPP, as a down link's speed) and the budget allows. dir is used
// only to open by path.
kept_read read_through(kept_slot &slot, int dir, const char *rel, bool keep, descriptor_budget &budget, char *buf,
                       size_t cap, kernel::record_end end);

}  // namespace corvane::ext

#endif
