#include "ext/cgroup.h"

#include "ext/cgroup_derived.h"
#include "ext/cgroup_locate.h"
#include "ext/cgroup_v1.h"
#include "ext/cgroup_v2.h"
#include "ext/handle.h"
#include "kernel/file_reading.h"

#include <cerrno>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_proc_cgroup[] = "proc/self/cgroup";
constexpr char k_mountinfo[] = "proc/self/mountinfo";

// The v1 controllers by cgroup_controller (the last is the v2 hierarchy).
constexpr const char *k_controller_names[k_controller_count] = {"memory", "cpu",   "cpuacct", "cpuset",
                                                                 "pids",   "blkio", nullptr};

// Lines of a file below the root into the buffer, each to fn; a line
// longer than the buffer makes the file unreadable. False when fn is.
template <size_t N, typename F>
bool each_line(family_sample &sample, const char *rel, char (&line)[N], bool &readable, F &&fn) {
    readable = false;
    kernel::line_reader reader(sample.files().open(rel));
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
    readable = true;
    return true;
}

}  // namespace

bool cgroup_family::read_paths(family_sample &sample) {
    bool readable = false;
    const bool ok = each_line(sample, k_proc_cgroup, line_, readable, [&](char *line) {
        proc_cgroup_line parsed{};
        if (!parse_proc_cgroup_line(line, parsed)) return true;
        for (size_t c = 0; c < k_controller_count; c++) {
            const bool wanted = k_controller_names[c] == nullptr
                                    ? parsed.hierarchy == 0 && parsed.controllers[0] == '\0'
                                    : in_list(parsed.controllers, k_controller_names[c]);
            if (!wanted || paths_[c] != nullptr) continue;
            if ((paths_[c] = sample.strings().add(parsed.path)) == nullptr) return false;
        }
        return true;
    });
    return ok;
}

bool cgroup_family::read_mounts(family_sample &sample) {
    bool readable = false;
    return each_line(sample, k_mountinfo, line_, readable, [&](char *line) {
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
    });
}

bool cgroup_family::take_mount(family_sample &sample, const mountinfo_line &mount, cgroup_controller c) {
    // The first mount of the hierarchy that shows the cgroup.
    if (paths_[c] == nullptr || folders_[c]) return true;
    size_t ancestors = 0;
    if (!join_cgroup_folder(mount.mount_point.text, mount.fs_root.text, paths_[c], folder_, sizeof folder_, ancestors)) return true;
    kernel::unique_fd fd(sample.files().open_folder(folder_));
    if (!fd) return true;
    const char *rel = sample.strings().add(folder_);
    if (rel == nullptr) return false;
    folders_[c].fd = static_cast<kernel::unique_fd &&>(fd);
    folders_[c].rel = rel;
    folders_[c].ancestors = ancestors;
    return true;
}

const cgroup_folder &cgroup_family::source(cgroup_controller c) const {
    return v1_mounted_[c] ? folders_[c] : folders_[k_unified_hierarchy];
}

void cgroup_family::forget() {
    record = corvane_ext_cgroup{};
    for (auto &p : pressure) p = corvane_ext_pressure{};
    io.clear();
    for (size_t c = 0; c < k_controller_count; c++) {
        paths_[c] = nullptr;
        folders_[c] = cgroup_folder{};
        v1_mounted_[c] = false;
    }
    v2_mounted_ = false;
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

bool cgroup_family::sample(family_sample &sample) {
    forget();
    if (!read_paths(sample) || !read_mounts(sample)) return false;
    bool v1 = false;
    for (const bool mounted : v1_mounted_) v1 = v1 || mounted;
    if (!v1 && !v2_mounted_) {
        sample.unsupported(k_mountinfo, "no cgroup file system is mounted");
        return true;
    }
    record.version = v1 && v2_mounted_ ? CORVANE_EXT_CGROUP_HYBRID : v1 ? CORVANE_EXT_CGROUP_V1 : CORVANE_EXT_CGROUP_V2;
    const cgroup_folder &unified = folders_[k_unified_hierarchy];
    record.path = paths_[k_unified_hierarchy] != nullptr && unified ? paths_[k_unified_hierarchy]
                                                                   : paths_[k_memory_controller];

    folder_reader reader(sample);
    read_memory(reader);
    if (!read_cpu(reader)) return false;
    if (const cgroup_folder &pids = source(k_pids_controller)) read_pids(reader, pids, record);
    if (!read_io(reader)) return false;
    if (unified) read_v2_pressure(reader, unified, pressure);

    shown_cpus lxcfs_cpus;
    read_host(sample, record, lxcfs_cpus);
    derive(record, lxcfs_cpus);
    return true;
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
