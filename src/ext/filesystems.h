// The file-system family: every mount of /proc/self/mountinfo, and statvfs
// of the mount points below the handle's root; network file systems through
// the handle's workers, with a time limit.
#ifndef CORVANE_EXT_FILESYSTEMS_H
#define CORVANE_EXT_FILESYSTEMS_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/kept_mount_table.h"
#include "ext/lines.h"
#include "ext/mountinfo.h"
#include "ext/statvfs_workers.h"
#include "ext/storage.h"

#include <cstddef>
#include <cstdint>

namespace corvane::ext {

// By type ("nfs4", "fuse.sshfs").
bool is_network_fs(const char *type);
// node_exporter's default selection, by type and mount point.
bool in_default_selection(const char *type, const char *mount_point);

// statvfs of a mount point below the root folder, resolved inside it
// (openat2 RESOLVE_IN_ROOT, so that absolute links stay below the root).
int measure_below_root(int root_fd, const char *path, struct statvfs *out);


// Which mounts are hidden: their mount point leads to another mount.
class mount_tree {
public:
    enum class progress : uint8_t { unknown, under_way, resolved };
    struct node {
        uint64_t id;
        uint64_t parent;
        const char *point;
        size_t point_len;
        progress state;
        bool placed;   // the walk to its point reaches it or one stacked on it
        bool visible;  // ... and nothing is stacked on it
    };
    void clear() { nodes_.clear(); }
    node *append() { return nodes_.append(); }
    // Resolves every node; false when memory ran out.
    bool resolve();
    bool hidden(size_t i) const { return !nodes_[i].visible; }

private:
    bool index();
    bool resolve_chain(size_t i);
    size_t find_id(uint64_t id) const;
    // A node at point[0, len) whose parent is parent, other than except, and
    // (when after is not SIZE_MAX) later in the table than after.
    bool has_mount_at(const char *point, size_t len, uint64_t parent, size_t except, size_t after) const;
    bool placed(size_t i, size_t parent) const;

    table<node> nodes_;
    table<uint32_t> by_id_;
    table<uint32_t> by_point_;
    table<uint32_t> pending_;
};

struct filesystems_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_FILESYSTEMS;
    static constexpr char name[] = "filesystems";

    explicit filesystems_family(const corvane_ext_options &options);
    filesystems_family(const filesystems_family &) = delete;
    filesystems_family &operator=(const filesystems_family &) = delete;
    ~filesystems_family();
    bool sample(family_sample &sample);

    uint64_t mounts;
    uint64_t network_timeout_ms;
    measure_fn measure = measure_below_root;  // tests replace it
    table<corvane_ext_mount> rows;            // every mount of the table
    table<uint32_t> listed;                   // the rows the accessors give
    mount_tree tree;
    whole_lines line;
    statvfs_workers workers;

private:
    // The table read every sample, through a descriptor kept on procfs with
    // descriptors kept. Its rows are not taken from the last read even when
    // poll(2) reports no change: a mount's superblock options and the
    // names of the folders above it can change without one.
    kept_mount_table table_;
    descriptor_budget *budget_ = nullptr;

    // A row for a line of the table (none for a line that is no mount);
    // false when memory ran out.
    bool add_mount(char *text, string_store &strings);
    bool measure_listed(int root_fd);
    void measure_local(int root_fd, corvane_ext_mount &row) const;
    bool measure_network(int root_fd, corvane_ext_mount &row, const timespec &deadline);
};

// Replaces the handle's statvfs of mount points (tests make one block);
// false when the handle has no file-system family.
bool replace_filesystem_measure(corvane_ext *handle, measure_fn fn);

}  // namespace corvane::ext

#endif
