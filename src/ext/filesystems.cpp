/*
 * Lists the mounts of a mountinfo table, works out which of them a path can still reach, and
 * measures the space of the selected ones. A sample first reads the whole table into rows and tree
 * nodes that share their indexes, and only then resolves the tree, because a later line can hide
 * an earlier mount. The measuring pass sets flags and usage and fills the list of row indexes that
 * the C functions at the end serve. Local file systems are measured by a direct call, network ones
 * through workers under one shared deadline.
 */
#include "ext/filesystems.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/in_root.h"
#include "kernel/interrupted.h"
#include "kernel/mount_fields.h"
#include "kernel/saturating.h"
#include "kernel/text_scanner.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace corvane::ext {

namespace {

constexpr char k_own_mountinfo[] = "proc/self/mountinfo";
constexpr char k_init_mountinfo[] = "proc/1/mountinfo";
constexpr uint64_t k_default_network_timeout_ms = 1000;

// node_exporter's --collector.filesystem.fs-types-exclude of 1.5.
constexpr const char *k_excluded_types[] = {
    "autofs", "binfmt_misc", "bpf",     "cgroup", "cgroup2",  "configfs",   "debugfs",   "devpts",
    "devtmpfs", "fusectl",   "hugetlbfs", "iso9660", "mqueue", "nsfs",     "overlay",   "proc",
    "procfs", "pstore",      "rpc_pipefs", "securityfs", "selinuxfs", "squashfs", "sysfs", "tracefs"};

// Its --collector.filesystem.mount-points-exclude of 1.5,
// ^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/.+)($|/):
// a folder and all below it, or only what lies below one.
struct excluded_point {
    const char *path;
    bool itself;  // the folder too, not only below it
};
constexpr excluded_point k_excluded_points[] = {
    {"/dev", true},           {"/proc", true},           {"/sys", true},
    {"/run/credentials", false}, {"/var/lib/docker", false}, {"/var/lib/containers/storage", false}};

constexpr const char *k_network_types[] = {
    "9p",    "afs",    "ceph",  "cifs",  "coda",       "davfs",           "glusterfs",   "lustre",
    "ncpfs", "nfs",    "nfs4",  "smb3",  "smbfs",      "sshfs",           "fuse.ceph-fuse", "fuse.davfs",
    "fuse.glusterfs", "fuse.rclone", "fuse.s3fs", "fuse.sshfs"};

// Whole names are compared, case included: among the network types "fuse.sshfs" matches, plain
// "fuse" does not.
bool one_of(const char *word, const char *const *list, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (strcmp(word, list[i]) == 0) return true;
    return false;
}

// (text, len) compared as strings of bytes.
int compare_text(const char *a, size_t a_len, const char *b, size_t b_len) {
    // The common length decides first; on a tie the shorter text sorts first, so "/a" comes before
    // "/a/b".
    const int c = memcmp(a, b, a_len < b_len ? a_len : b_len);
    if (c != 0) return c;
    return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
}

// Both this and passed() read the monotonic clock, so setting the system time moves no deadline.
timespec after_ms(uint64_t ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The fraction of ms may carry into the seconds: 1500 ms added at 700000000 ns gives
    // 1200000000 ns here, so tv_sec grows by 1 + 1 and tv_nsec becomes 200000000.
    const uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + (ms % 1000) * 1000000;
    now.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000);
    now.tv_nsec = static_cast<long>(ns % 1000000000);
    return now;
}

bool passed(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void fill_usage(corvane_ext_mount &row, const struct statvfs &fs) {
    using kernel::multiply_saturating;
    // Block counts are in units of f_frsize, not f_bsize. A product beyond 64 bits stops at the
    // largest value instead of wrapping to a small one. Free space includes the blocks reserved
    // for privileged users, available space does not.
    row.usage = CORVANE_EXT_USAGE_MEASURED;
    row.size_bytes = multiply_saturating(fs.f_blocks, fs.f_frsize);
    row.free_bytes = multiply_saturating(fs.f_bfree, fs.f_frsize);
    row.available_bytes = multiply_saturating(fs.f_bavail, fs.f_frsize);
    row.files = fs.f_files;
    row.files_free = fs.f_ffree;
    row.present |= CORVANE_EXT_MOUNT_SPACE | CORVANE_EXT_MOUNT_FILES;
}

}  // namespace

bool is_network_fs(const char *type) {
    return one_of(type, k_network_types, sizeof k_network_types / sizeof *k_network_types);
}

namespace {

// The byte after the prefix must end the path or be a slash: "/dev" takes in "/dev" and "/dev/shm"
// but not "/device". For an entry that covers only what lies below it, "/var/lib/docker" and
// "/var/lib/docker/" stay selected and "/var/lib/docker/x" does not.
bool excludes(const excluded_point &excluded, const char *mount_point) {
    const size_t len = strlen(excluded.path);
    if (strncmp(mount_point, excluded.path, len) != 0) return false;
    if (mount_point[len] == '\0') return excluded.itself;
    return mount_point[len] == '/' && (excluded.itself || mount_point[len + 1] != '\0');
}

}  // namespace

bool in_default_selection(const char *type, const char *mount_point) {
    if (one_of(type, k_excluded_types, sizeof k_excluded_types / sizeof *k_excluded_types)) return false;
    return std::none_of(std::begin(k_excluded_points), std::end(k_excluded_points),
                        [mount_point](const excluded_point &e) { return excludes(e, mount_point); });
}

// Returns 0 or the error number itself, not -1 with errno set.
int measure_below_root(int root_fd, const char *path, struct statvfs *out) {
    // A mount point may be longer than a path the kernel takes in one call:
    // the folders up to PATH_MAX bytes at a time, each below the last.
    kernel::unique_fd folder;
    int dir = root_fd;
    bool first = true;
    char piece[PATH_MAX];
    while (strlen(path) >= PATH_MAX) {
        // The search covers PATH_MAX - 1 bytes, so the piece before the slash fits in the buffer
        // with its terminator.
        const char *cut = static_cast<const char *>(memrchr(path, '/', PATH_MAX - 1));
        // With no slash in reach, or only the leading one, there is no folder to step into and the
        // loop could not get shorter.
        if (cut == nullptr || cut == path) return ENAMETOOLONG;
        const auto len = static_cast<size_t>(cut - path);
        memcpy(piece, path, len);
        piece[len] = '\0';
        // The argument is evaluated before reset() lets go of the previous folder, which dir still
        // names during this open. Only the first piece begins at the root; what follows the cut
        // has no leading slash and is confined beneath the folder just reached.
        folder.reset(kernel::open_in_root(dir, piece, 0, first ? kernel::confine::in_root : kernel::confine::beneath));
        if (!folder) return errno;
        dir = folder.get();
        first = false;
        path = cut + 1;
    }
    // A path cut at its trailing slash leaves an empty rest; "." then opens the folder already
    // reached.
    const kernel::unique_fd file(
        kernel::open_in_root(dir, *path != '\0' ? path : ".", 0, first ? kernel::confine::in_root : kernel::confine::beneath));
    if (!file) return errno;
    return kernel::fstatvfs_of(file.get(), *out) == 0 ? 0 : errno;
}

// ------------------------------------------------------------ hidden mounts
//
// Resolving a path walks down from the root mount: at each mount point it
// meets it enters the mount on top of the stack there. A mount is placed
// when the walk to its mount point gets to it or to one stacked on it: it
// has no parent in the table; or it sits on its parent at the same point,
// the parent is placed and no later sibling sits there too; or it sits
// below its parent's point, the parent is visible, and no other child of
// the parent sits at a folder on the way down (nor at the same point,
// later in the table). A mount is visible when it is placed and nothing is
// stacked on it.

size_t mount_tree::find_id(uint64_t id) const {
    // Needs by_id_ sorted by index(). If an id occurs twice, the lowest table index is found,
    // since ties are sorted that way; SIZE_MAX means no such mount.
    const uint32_t *begin = by_id_.begin();
    const uint32_t *end = by_id_.end();
    const uint32_t *at = std::lower_bound(begin, end, id, [this](uint32_t i, uint64_t v) { return nodes_[i].id < v; });
    return at != end && nodes_[*at].id == id ? *at : SIZE_MAX;
}

// Looks for a child of parent at exactly this point, other than except and, unless after is
// SIZE_MAX, later in the table than after. by_point_ is sorted by point, then parent, then table
// index, so the candidates lie side by side and the first entry that differs ends the search.
bool mount_tree::has_mount_at(const char *point, size_t len, uint64_t parent, size_t except, size_t after) const {
    const auto before = [this, point, len, parent](uint32_t i) {
        const node &n = nodes_[i];
        const int c = compare_text(n.point, n.point_len, point, len);
        return c < 0 || (c == 0 && n.parent < parent);
    };
    const uint32_t *end = by_point_.end();
    for (const uint32_t *at = std::partition_point(by_point_.begin(), end, before); at != end; at++) {
        const node &n = nodes_[*at];
        if (n.parent != parent || compare_text(n.point, n.point_len, point, len) != 0) return false;
        if (*at != except && (after == SIZE_MAX || *at > after)) return true;
    }
    return false;
}

bool mount_tree::placed(size_t i, size_t parent) const {
    // No parent in the table, or one dropped to break a loop: the walk starts here.
    if (parent == SIZE_MAX) return true;
    const node &n = nodes_[i];
    const node &p = nodes_[parent];
    // On the parent's own point the parent need only be placed, not visible, as this very mount
    // covers it. Passing i as both except and after asks for later siblings alone.
    if (compare_text(n.point, n.point_len, p.point, p.point_len) == 0)
        return p.placed && !has_mount_at(n.point, n.point_len, p.id, i, i);
    // Below its point, the walk has to go through the parent itself, so a covered parent blocks
    // it. With the parent at "/" and this mount at "/a/b/c", the loop asks for siblings at "/a"
    // and "/a/b", wherever they are in the table: a mount on the way covers what lies below it
    // even when it came later.
    if (!p.visible) return false;
    // The folders on the way down from the parent's mount point to this one's.
    for (size_t len = p.point_len + 1; len < n.point_len; len++)
        if (n.point[len] == '/' && has_mount_at(n.point, len, p.id, i, SIZE_MAX)) return false;
    return !has_mount_at(n.point, n.point_len, p.id, i, i);
}

// Builds both sorted views of the table and marks every node unresolved. The views hold indexes,
// so nodes_ keeps its order, which has_mount_at() reads as the order of mounting. They go stale
// once a node is added.
bool mount_tree::index() {
    by_id_.clear();
    by_point_.clear();
    for (size_t i = 0; i < nodes_.size(); i++) {
        const auto at = static_cast<uint32_t>(i);
        if (!by_id_.append_copies(&at, 1) || !by_point_.append_copies(&at, 1)) return false;
        nodes_[i].state = progress::unknown;
    }
    std::sort(by_id_.begin(), by_id_.end(), [this](uint32_t a, uint32_t b) {
        return nodes_[a].id != nodes_[b].id ? nodes_[a].id < nodes_[b].id : a < b;
    });
    // This order must match the comparison in has_mount_at(), whose binary search relies on it.
    std::sort(by_point_.begin(), by_point_.end(), [this](uint32_t a, uint32_t b) {
        const node &x = nodes_[a];
        const node &y = nodes_[b];
        const int c = compare_text(x.point, x.point_len, y.point, y.point_len);
        if (c != 0) return c < 0;
        return x.parent != y.parent ? x.parent < y.parent : a < b;
    });
    return true;
}

// Up the chain of parents from i to one resolved or none, then down again.
bool mount_tree::resolve_chain(size_t i) {
    // The chain is held in a list instead of recursion, so deeply nested mounts do not use up the
    // stack.
    pending_.clear();
    for (size_t at = i;;) {
        const auto pending = static_cast<uint32_t>(at);
        if (!pending_.append_copies(&pending, 1)) return false;
        nodes_[at].state = progress::under_way;
        const size_t parent = find_id(nodes_[at].parent);
        // A parent already under way also stops the climb; without that, a loop of parents would
        // never end.
        if (parent == SIZE_MAX || nodes_[parent].state != progress::unknown) break;
        at = parent;
    }
    // Parents come last in the list, so going backwards settles each one before its child, and
    // placed() reads final values.
    for (size_t k = pending_.size(); k-- > 0;) {
        const size_t at = pending_[k];
        node &m = nodes_[at];
        size_t parent = find_id(m.parent);
        // If A names B as parent and B names A, starting from A lists A, B; B is then resolved as
        // if it had no parent, and A against B.
        if (parent != SIZE_MAX && nodes_[parent].state == progress::under_way) parent = SIZE_MAX;  // a loop
        m.placed = placed(at, parent);
        // Any child at the same point covers the mount, whatever its place in the table. The mount
        // itself is left out, as it may name its own id as parent.
        m.visible = m.placed && !has_mount_at(m.point, m.point_len, m.id, at, SIZE_MAX);
        m.state = progress::resolved;
    }
    return true;
}

bool mount_tree::resolve() {
    if (!index()) return false;
    for (size_t i = 0; i < nodes_.size(); i++)
        if (nodes_[i].state != progress::resolved && !resolve_chain(i)) return false;
    return true;
}

// ------------------------------------------------------------------ family

filesystems_family::filesystems_family(const corvane_ext_options &options)
    : mounts(options.mounts),
      network_timeout_ms(options.network_fs_timeout_ms != 0 ? options.network_fs_timeout_ms
                                                             : k_default_network_timeout_ms),
      table_((options.mounts & CORVANE_EXT_MOUNTS_OF_INIT) != 0 ? k_init_mountinfo : k_own_mountinfo,
             (options.mounts & CORVANE_EXT_MOUNTS_OF_INIT) != 0 ? "proc/1" : "proc/self") {}

// The budget is known only from the first sample on; a family never sampled has none to give back
// to. It has to outlive the family.
filesystems_family::~filesystems_family() {
    if (budget_ != nullptr) table_.release(*budget_);
}

// Runs with no time limit. An error is recorded in the row and does not end the sample.
CORVANE_EXT_CALLS_MEASURE void filesystems_family::measure_local(int root_fd, corvane_ext_mount &row) const {
    struct statvfs fs {};
    const int error = measure(root_fd, row.mount_point, &fs);
    if (error == 0) {
        fill_usage(row, fs);
    } else {
        row.usage = CORVANE_EXT_USAGE_FAILED;
        row.usage_error = error;
    }
}

// Outcomes such as a failure or a timeout are stored in the row and return true. False travels up
// to sample(), where it means that memory ran out.
bool filesystems_family::measure_network(int root_fd, corvane_ext_mount &row, const timespec &deadline) {
    // Once the shared time is used up, the remaining network mounts are marked without asking a
    // worker.
    if (passed(deadline)) {
        row.usage = CORVANE_EXT_USAGE_TIMED_OUT;
        return true;
    }
    statvfs_workers::answer answer{};
    if (!workers.measure(root_fd, measure, row.mount_point, deadline, answer)) return false;
    switch (answer.what) {
    case statvfs_workers::measured: fill_usage(row, answer.fs); break;
    case statvfs_workers::failed:
        row.usage = CORVANE_EXT_USAGE_FAILED;
        row.usage_error = answer.error;
        break;
    case statvfs_workers::timed_out: row.usage = CORVANE_EXT_USAGE_TIMED_OUT; break;
    case statvfs_workers::still_waiting: row.usage = CORVANE_EXT_USAGE_STILL_WAITING; break;
    case statvfs_workers::no_worker: row.usage = CORVANE_EXT_USAGE_NO_WORKER; break;
    }
    return true;
}

bool filesystems_family::add_mount(char *text, string_store &strings) {
    mountinfo_line m;
    // A line that does not parse adds neither row nor node, which keeps the indexes of rows and
    // tree equal.
    if (!parse_mountinfo_line(text, m)) return true;
    corvane_ext_mount *row = rows.append();
    mount_tree::node *node = tree.append();
    // One append may have succeeded without the other. The false ends the sample before the tree
    // is used, and the next sample clears both.
    if (row == nullptr || node == nullptr) return false;
    const struct {
        const text_field &from;
        const char *&to;
    } texts[] = {{m.mount_point, row->mount_point}, {m.source, row->source},
                 {m.type, row->type},               {m.fs_root, row->fs_root},
                 {m.mount_options, row->mount_options}, {m.super_options, row->super_options}};
    for (const auto &t : texts)
        if ((t.to = strings.add(t.from.text, t.from.len)) == nullptr) return false;
    row->mount_id = m.mount_id;
    row->parent_id = m.parent_id;
    if (m.device_number) {
        row->major = m.major;
        row->minor = m.minor;
        row->present |= CORVANE_EXT_MOUNT_DEVICE_NUMBER;
    }
    // The two can differ: a read-only bind mount of a writable file system has "ro" in its mount
    // options but not in its super options.
    if (in_list(row->mount_options, "ro")) row->flags |= CORVANE_EXT_MOUNT_READ_ONLY;
    if (in_list(row->super_options, "ro")) row->flags |= CORVANE_EXT_MOUNT_SUPER_READ_ONLY;
    if (is_network_fs(row->type)) row->flags |= CORVANE_EXT_MOUNT_NETWORK_FS;
    *node = {m.mount_id, m.parent_id, row->mount_point, m.mount_point.len, mount_tree::progress::unknown, false, false};
    return true;
}

bool filesystems_family::measure_listed(int root_fd) {
    const bool every = (mounts & CORVANE_EXT_MOUNTS_EVERY) != 0;
    const bool network = (mounts & CORVANE_EXT_MOUNTS_MEASURE_NETWORK) != 0;
    bool deadline_set = false;
    timespec deadline{};
    for (size_t i = 0; i < rows.size(); i++) {
        corvane_ext_mount &row = rows[i];
        // A hidden mount never gets the default selection flag, so it is listed only when every
        // mount was asked for.
        if (tree.hidden(i))
            row.flags |= CORVANE_EXT_MOUNT_HIDDEN;
        else if (in_default_selection(row.type, row.mount_point))
            row.flags |= CORVANE_EXT_MOUNT_DEFAULT_SELECTION;
        if (!every && (row.flags & CORVANE_EXT_MOUNT_DEFAULT_SELECTION) == 0) continue;
        const auto at = static_cast<uint32_t>(i);
        // Only the index is stored; rows still holds all mounts, the unlisted ones with their
        // flags set.
        if (!listed.append_copies(&at, 1)) return false;
        // Its path leads to the mount that covers it, so measuring would give the figures of
        // another file system.
        if ((row.flags & CORVANE_EXT_MOUNT_HIDDEN) != 0) {
            row.usage = CORVANE_EXT_USAGE_HIDDEN;
        } else if ((row.flags & CORVANE_EXT_MOUNT_NETWORK_FS) == 0) {
            measure_local(root_fd, row);
        } else if (!network) {
            row.usage = CORVANE_EXT_USAGE_NETWORK_NOT_ASKED;
        } else {
            // One time limit for all network mounts of the sample, from the first.
            if (!deadline_set) deadline = after_ms(network_timeout_ms);
            // With a limit of 1000 ms, a first network mount that takes 700 ms leaves 300 ms for
            // all the others. Local mounts measured in between use up the same time.
            deadline_set = true;
            if (!measure_network(root_fd, row, deadline)) return false;
        }
    }
    return true;
}

bool filesystems_family::sample(family_sample &sample) {
    rows.clear();
    listed.clear();
    tree.clear();
    const char *const k_mountinfo = (mounts & CORVANE_EXT_MOUNTS_OF_INIT) != 0 ? k_init_mountinfo : k_own_mountinfo;
    // Remembered for the destructor, which gets no sample to take it from.
    budget_ = &sample.kept_descriptors();
    kernel::line_reader file(table_.open(sample.files(), *budget_));
    if (!file) {
        // A table that cannot be opened is reported through the sample's status; returning false
        // would claim that memory ran out.
        sample.unreadable(k_mountinfo, errno);
        return true;
    }
    for (;;) {
        const whole_lines::outcome got = line.next(file);
        if (got == whole_lines::out_of_memory) return false;
        if (got == whole_lines::end) break;
        if (!add_mount(line.text(), sample.strings())) return false;
    }
    // Also reached when lines were read but none parsed. An empty list would otherwise pass for a
    // good sample.
    if (rows.size() == 0) {
        sample.unreadable(k_mountinfo, "no mounts in it");
        return true;
    }
    // The tree comes first, since measure_listed() asks it which mounts are hidden.
    return tree.resolve() && measure_listed(sample.files().root_fd());
}

// The function given serves local and network mounts alike from the next measurement on. False
// when there is no handle or it holds no state for this family.
bool replace_filesystem_measure(corvane_ext *handle, measure_fn fn) {
    if (handle == nullptr || handle->slots[CORVANE_EXT_FAMILY_FILESYSTEMS].state == nullptr) return false;
    static_cast<filesystems_family *>(handle->slots[CORVANE_EXT_FAMILY_FILESYSTEMS].state)->measure = fn;
    return true;
}

}  // namespace corvane::ext

extern "C" {

// Counts the listed mounts, not the rows read, so it matches the indexes that
// corvane_ext_get_mount_row takes.
size_t corvane_ext_mount_count(const corvane_ext *handle) {
    using corvane::ext::filesystems_family;
    const auto *family = corvane::ext::read_family<filesystems_family>(handle, CORVANE_EXT_FAMILY_FILESYSTEMS);
    return family != nullptr ? family->listed.size() : 0;
}

int corvane_ext_get_mount_row(const corvane_ext *handle, size_t index, corvane_ext_mount *out, size_t size) {
    using corvane::ext::filesystems_family;
    const auto *family = corvane::ext::read_family<filesystems_family>(handle, CORVANE_EXT_FAMILY_FILESYSTEMS);
    const size_t count = family != nullptr ? family->listed.size() : 0;
    // The index goes through listed: with rows 0 and 3 listed, index 1 gives row 3 and index 2
    // gives null. Without a family the count is 0, so family is not dereferenced.
    return corvane::ext::copy_row_at(handle, index < count ? &family->rows[family->listed[index]] : nullptr,
                                     sizeof(corvane_ext_mount), family != nullptr, index, count, out, size, "mounts");
}

}  // extern "C"
