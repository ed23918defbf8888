#include "ext/cgroup.h"

#include "ext/cgroup_derived.h"
#include "ext/cgroup_locate.h"
#include "ext/cgroup_v1.h"
#include "ext/cgroup_v2.h"
#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/text_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_proc_cgroup[] = "proc/self/cgroup";
constexpr char k_mountinfo[] = "proc/self/mountinfo";

// The v1 controllers by cgroup_controller (the last is the v2 hierarchy).
constexpr const char *k_controller_names[k_controller_count] = {"memory", "cpu",   "cpuacct", "cpuset",
                                                                 "pids",   "blkio", nullptr};

// Lines of a file below the root (opened as fd, -1 with errno set when it
// could not be) into the buffer, each to fn; a line longer than the buffer
// makes the file unreadable. False when fn is.
template <size_t N, typename F>
bool each_line(family_sample &sample, const char *rel, int fd, char (&line)[N], F &&fn) {
    kernel::line_reader reader(fd);
    if (!reader) {
        if (errno == ENOENT)
            sample.unsupported(rel, "this kernel has no such file");
        else
            sample.unreadable(rel, errno);
        return true;
    }
    while (reader.next(line, N)) {
        const size_t len = strlen(line);
        if (len + 1 == N && line[len - 1] != '\n') {
            sample.unreadable(rel, "a line too long to be the kernel's");
            return true;
        }
        if (!fn(line)) return false;
    }
    return true;
}

// Whether a text read into a buffer of cap bytes may have been cut.
bool fits(const char *text, size_t cap) { return strlen(text) + 1 < cap; }

}  // namespace

bool cgroup_family::parse_paths(char *line) {
    proc_cgroup_line parsed{};
    if (!parse_proc_cgroup_line(line, parsed)) return true;
    for (size_t c = 0; c < k_controller_count; c++) {
        const bool wanted = k_controller_names[c] == nullptr ? parsed.hierarchy == 0 && parsed.controllers[0] == '\0'
                                                             : in_list(parsed.controllers, k_controller_names[c]);
        if (!wanted || paths_[c] != nullptr) continue;
        if ((paths_[c] = location_strings_.add(parsed.path)) == nullptr) return false;
    }
    return true;
}

// proc/self/cgroup: with descriptors kept, read whole (through its kept
// descriptor, or by path and kept) into the location's text, which the
// next sample compares; else line by line.
bool cgroup_family::read_paths(family_sample &sample) {
    location_.text[0] = '\0';
    if (budget_->limit() > 0) {
        kept_slot &slot = location_.proc_cgroup;
        char *text = location_.text;
        bool got = slot.open() && kernel::reread_small_file(slot.fd(), text, sizeof location_.text) &&
                   fits(text, sizeof location_.text);
        if (!got) {
            slot.release(*budget_);
            const int fd = sample.files().open(k_proc_cgroup);
            got = fd >= 0 && kernel::reread_small_file(fd, text, sizeof location_.text) &&
                  fits(text, sizeof location_.text);
            if (!got || !budget_->may_keep_below(fd) || !slot.keep(fd, *budget_)) {
                if (fd >= 0) close(fd);
            }
        }
        if (got) {
            kernel::text_lines lines(text);
            while (lines.next_line(line_, sizeof line_))
                if (!parse_paths(line_)) return false;
            return true;
        }
        location_.text[0] = '\0';
    }
    return each_line(sample, k_proc_cgroup, sample.files().open(k_proc_cgroup), line_,
                     [&](char *line) { return parse_paths(line); });
}

// proc/self/mountinfo: with descriptors kept, through a descriptor kept on
// procfs (read again from its start), whose poll(2) tells the next sample
// whether the table changed.
int cgroup_family::open_mounts(const family_sample &sample) { return mounts_.open(sample.files(), *budget_); }

bool cgroup_family::take_mount_line(family_sample &sample, char *line) {
    mountinfo_line mount{};
    if (!parse_mountinfo_line(line, mount)) return true;
    if (strcmp(mount.type.text, "fuse.lxcfs") == 0) record.lxcfs |= lxcfs_bit(mount.mount_point.text);
    const bool v2 = strcmp(mount.type.text, "cgroup2") == 0;
    if (!v2 && strcmp(mount.type.text, "cgroup") != 0) return true;
    if (v2) v2_mounted_ = true;
    for (size_t c = 0; c < k_controller_count; c++) {
        const bool mine = k_controller_names[c] == nullptr ? v2 : !v2 && in_list(mount.super_options.text, k_controller_names[c]);
        if (!mine) continue;
        if (!v2) v1_mounted_[c] = true;
        if (!take_mount(sample, mount, static_cast<cgroup_controller>(c))) return false;
    }
    return true;
}

bool cgroup_family::read_mounts(family_sample &sample) {
    return each_line(sample, k_mountinfo, open_mounts(sample), line_,
                     [&](char *line) { return take_mount_line(sample, line); });
}

bool cgroup_family::take_mount(family_sample &sample, const mountinfo_line &mount, cgroup_controller c) {
    // The first mount of the hierarchy that shows the cgroup.
    if (paths_[c] == nullptr || folders_[c]) return true;
    size_t ancestors = 0;
    if (!join_cgroup_folder(mount.mount_point.text, mount.fs_root.text, paths_[c], folder_, sizeof folder_, ancestors)) return true;
    kernel::unique_fd fd(sample.files().open_folder(folder_));
    if (!fd) return true;
    const char *rel = location_strings_.add(folder_);
    if (rel == nullptr) return false;
    cgroup_folder &folder = folders_[c];
    folder.fd = static_cast<kernel::unique_fd &&>(fd);
    folder.rel = rel;
    folder.ancestors = ancestors;
    folder.index = c;
    struct stat st;
    if (budget_->limit() > 0 && kernel::stat_of(folder.fd.get(), st) == 0) {
        folder.device = st.st_dev;
        folder.inode = st.st_ino;
        folder.keepable = budget_->may_keep_below(folder.fd.get());
    }
    return true;
}

const cgroup_folder &cgroup_family::source(cgroup_controller c) const {
    return v1_mounted_[c] ? folders_[c] : folders_[k_unified_hierarchy];
}

void cgroup_family::clear_figures() {
    record = corvane_ext_cgroup{};
    for (auto &p : pressure) p = corvane_ext_pressure{};
    io.clear();
}

void cgroup_family::forget_location() {
    if (budget_ != nullptr)
        for (; location_.folders_taken > 0; location_.folders_taken--) budget_->give_back();
    location_.folders_taken = 0;
    location_.kept = false;
    for (size_t c = 0; c < k_controller_count; c++) {
        paths_[c] = nullptr;
        folders_[c] = cgroup_folder{};
        v1_mounted_[c] = false;
    }
    v2_mounted_ = false;
    location_strings_.clear();
}

cgroup_family::~cgroup_family() {
    forget_location();
    if (budget_ == nullptr) return;
    location_.proc_cgroup.release(*budget_);
    mounts_.release(*budget_);
    host_.release();
}

// The caller's cgroup namespace (mountinfo's cgroup roots and
// proc/self/cgroup's paths are written for the reader's one).
bool cgroup_family::cgroup_namespace(const family_sample &sample, dev_t &device, ino_t &inode) {
    struct stat g;
    if (kernel::stat_at(sample.files().root_fd(), "proc/self/ns/cgroup", g, 0) != 0) return false;
    device = g.st_dev;
    inode = g.st_ino;
    return true;
}

// Whether the location the last sample found holds now: the same cgroup
// namespace, a mount table that has not changed since it was read (the
// same reader of the kept mountinfo, and no POLLPRI), the same text of
// proc/self/cgroup, and each folder's path leading to the folder opened
// (a group removed and made again under its name is another folder; so is
// one in place of a renamed parent).
bool cgroup_family::location_holds(const family_sample &sample) {
    if (!location_.kept) return false;
    dev_t cg_dev = 0;
    ino_t cg = 0;
    if (!cgroup_namespace(sample, cg_dev, cg) || cg_dev != location_.cgroup_ns_device ||
        cg != location_.cgroup_ns || !mounts_.unchanged(sample.files()))
        return false;
    if (!kernel::reread_small_file(location_.proc_cgroup.fd(), line_, sizeof location_.text) ||
        strcmp(line_, location_.text) != 0)
        return false;
    for (size_t c = 0; c < k_controller_count; c++) {
        const cgroup_folder &folder = folders_[c];
        if (!folder) continue;
        bool seen = false;  // the same path checked already
        for (size_t before = 0; before < c && !seen; before++)
            seen = folders_[before] && strcmp(folders_[before].rel, folder.rel) == 0;
        if (!seen && !leads_to(sample, folder)) return false;
    }
    return true;
}

bool cgroup_family::leads_to(const family_sample &sample, const cgroup_folder &folder) {
    struct stat now;
    int got = -1;
    if (sample.files().root_text()[0] == '\0') {
        got = kernel::stat_at(sample.files().root_fd(), folder.rel, now, 0);
    } else {
        // resolved inside the root, as the folder was opened
        const kernel::unique_fd again(sample.files().open_folder(folder.rel));
        got = again ? kernel::stat_of(again.get(), now) : -1;
    }
    return got == 0 && now.st_dev == folder.device && now.st_ino == folder.inode;
}

// After a locate with descriptors kept: keeps the folders' descriptors
// (the budget allowing) and what the next sample proves the location by.
void cgroup_family::keep_location(const family_sample &sample) {
    location_.kept = false;
    if (!location_.proc_cgroup.open() || !mounts_.kept() || location_.text[0] == '\0') return;
    size_t open = 0;
    for (const cgroup_folder &folder : folders_) {
        if (!folder) continue;
        if (folder.inode == 0) return;
        open++;
    }
    if (!budget_->has_room(open) || !cgroup_namespace(sample, location_.cgroup_ns_device, location_.cgroup_ns)) return;
    for (size_t i = 0; i < open; i++) budget_->take();
    location_.folders_taken = open;
    location_.lxcfs = record.lxcfs;
    location_.kept = true;
}

void cgroup_family::read_memory(folder_reader &reader) {
    const cgroup_folder &memory = source(k_memory_controller);
    if (!memory) return;
    if (v1_mounted_[k_memory_controller])
        read_v1_memory(reader, memory, record);
    else
        read_v2_memory(reader, memory, record);
    record.memory_folder = memory.rel;
}

bool cgroup_family::read_cpu(folder_reader &reader) {
    const cgroup_folder &cpu = folders_[k_cpu_controller];
    const cgroup_folder &cpuacct = folders_[k_cpuacct_controller];
    if (v1_mounted_[k_cpu_controller] || v1_mounted_[k_cpuacct_controller]) {
        read_v1_cpu(reader, cpu, cpuacct, record);
        record.cpu_folder = cpu ? cpu.rel : cpuacct ? cpuacct.rel : nullptr;
    } else if (const cgroup_folder &unified = folders_[k_unified_hierarchy]) {
        read_v2_cpu(reader, unified, record);
        record.cpu_folder = unified.rel;
    }
    const cgroup_folder &cpuset = source(k_cpuset_controller);
    if (!cpuset) return true;
    if (!v1_mounted_[k_cpuset_controller]) return read_cpuset(reader, cpuset, "cpuset.cpus.effective", record);
    if (!read_cpuset(reader, cpuset, "cpuset.effective_cpus", record)) return false;
    return (record.present & CORVANE_EXT_CGROUP_CPUSET) != 0 || read_cpuset(reader, cpuset, "cpuset.cpus", record);
}

bool cgroup_family::read_io(folder_reader &reader) {
    const cgroup_folder &block = source(k_blkio_controller);
    if (!block) return true;
    const bool ok = v1_mounted_[k_blkio_controller] ? read_v1_blkio(reader, block, io) : read_v2_io(reader, block, io);
    return ok && name_devices(reader.sample(), io);
}

// Files kept in a folder are those of the folder opened now only while it
// is the same one (device, inode and the parents shown).
void cgroup_family::forget_files_elsewhere() {
    for (size_t c = 0; c < k_controller_count; c++) {
        folder_identity &known = identities_[c];
        const cgroup_folder &folder = folders_[c];
        const folder_identity now{folder.device, folder.inode, folder.ancestors, folder && folder.keepable};
        if (!now.set || !known.set || now.device != known.device || now.inode != known.inode ||
            now.ancestors != known.ancestors)
            files_.forget(c);
        known = now;
    }
}

bool cgroup_family::sample_once(family_sample &sample, bool &lost) {
    lost = false;
    clear_figures();
    const bool keeping = budget_->limit() > 0;
    if (keeping && location_holds(sample)) {
        record.lxcfs = location_.lxcfs;
    } else {
        forget_location();
        if (!read_paths(sample) || !read_mounts(sample)) return false;
        forget_files_elsewhere();
        if (keeping) keep_location(sample);
    }
    bool v1 = false;
    for (const bool mounted : v1_mounted_) v1 = v1 || mounted;
    if (!v1 && !v2_mounted_) {
        sample.unsupported(k_mountinfo, "no cgroup file system is mounted");
        return true;  // no folder open
    }
    record.version = v1 && v2_mounted_ ? CORVANE_EXT_CGROUP_HYBRID : v1 ? CORVANE_EXT_CGROUP_V1 : CORVANE_EXT_CGROUP_V2;
    const cgroup_folder &unified = folders_[k_unified_hierarchy];
    record.path = paths_[k_unified_hierarchy] != nullptr && unified ? paths_[k_unified_hierarchy]
                                                                   : paths_[k_memory_controller];

    folder_reader reader(sample, keeping ? &files_ : nullptr);
    read_memory(reader);
    if (!read_cpu(reader)) return false;
    if (const cgroup_folder &pids = source(k_pids_controller)) read_pids(reader, pids, record);
    if (!read_io(reader)) return false;
    if (unified) read_v2_pressure(reader, unified, pressure);
    lost = reader.lost();
    // Folders not kept are not held between samples.
    if (!location_.kept)
        for (cgroup_folder &folder : folders_) folder.fd.reset();

    shown_cpus lxcfs_cpus;
    read_host(sample, record, lxcfs_cpus, keeping ? &host_ : nullptr);
    derive(record, lxcfs_cpus);
    return true;
}

bool cgroup_family::sample(family_sample &sample) {
    budget_ = &sample.kept_descriptors();
    files_.start(*budget_);
    // A child after fork(2) shares the parent's kept proc/self/cgroup (its
    // process): its own is opened anew (the mount table sees to its own).
    const pid_t self = getpid();
    if (location_.pid != self) {
        location_.proc_cgroup.release(*budget_);
        location_.kept = false;
        location_.pid = self;
    }
    bool lost = false;
    if (!sample_once(sample, lost)) return false;
    if (!lost) return true;
    // A kept descriptor failed (its group was removed): everything again
    // by path, as if nothing had been kept.
    files_.forget_all();
    forget_location();
    location_.proc_cgroup.release(*budget_);
    mounts_.release(*budget_);
    host_.release();
    return sample_once(sample, lost);
}

}  // namespace corvane::ext

using corvane::ext::cgroup_family;

namespace {

const cgroup_family *read_cgroup(const corvane_ext *handle) {
    return corvane::ext::read_family<cgroup_family>(handle, CORVANE_EXT_FAMILY_CGROUP);
}


}  // namespace

extern "C" {

int corvane_ext_get_cgroup(const corvane_ext *handle, corvane_ext_cgroup *out, size_t size) {
    const cgroup_family *cgroup = read_cgroup(handle);
    return corvane::ext::copy_record(handle, cgroup != nullptr ? &cgroup->record : nullptr, sizeof(corvane_ext_cgroup),
                                     out, size, "cgroup");
}

int corvane_ext_get_cgroup_pressure(const corvane_ext *handle, int resource, corvane_ext_pressure *out, size_t size) {
    const cgroup_family *cgroup = read_cgroup(handle);
    if (resource < 0 || resource >= corvane::ext::k_pressure_resources) {
        corvane::ext::copy_record(handle, nullptr, sizeof *out, out, size, "cgroup pressure");
        return corvane::ext::fail(handle, -EINVAL, "cgroup pressure: no resource %d", resource);
    }
    const auto index = static_cast<size_t>(resource);
    const char *file = corvane::ext::k_cgroup_pressure_files[index];
    const corvane_ext_pressure *figures = cgroup != nullptr ? &cgroup->pressure[index] : nullptr;
    if (figures != nullptr && figures->present == 0) {
        corvane::ext::copy_record(handle, nullptr, sizeof *out, out, size, file);
        return corvane::ext::fail(handle, -ENODATA, "the cgroup has no %s", file);
    }
    return corvane::ext::copy_record(handle, figures, sizeof *out, out, size, file);
}

size_t corvane_ext_cgroup_io_count(const corvane_ext *handle) {
    const cgroup_family *cgroup = read_cgroup(handle);
    return cgroup != nullptr ? cgroup->io.size() : 0;
}

int corvane_ext_get_cgroup_io_row(const corvane_ext *handle, size_t index, corvane_ext_cgroup_io *out, size_t size) {
    const cgroup_family *cgroup = read_cgroup(handle);
    return corvane::ext::copy_row(handle, cgroup != nullptr ? &cgroup->io : nullptr, index, out, size, "cgroup io");
}

}  // extern "C"
