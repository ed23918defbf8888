// The host family: uname's names (or their files under another root), the
// file handles of proc/sys/fs/file-nr, and the processes and threads
// (unless the handle leaves them out).
#ifndef CORVANE_EXT_HOST_H
#define CORVANE_EXT_HOST_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/kept_mount_table.h"
#include "kernel/processes.h"

namespace corvane::ext {

// Parses the text of proc/sys/fs/file-nr ("1070\t0\t9223372036854775807").
bool parse_file_nr(const char *text, corvane_ext_host &out);

// How the last sample counted threads (for tests).
enum class thread_source { none, loadavg, link_count, listing };

struct host_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_HOST;
    static constexpr char name[] = "host";

    // cppcheck-suppress uninitMemberVar ; scratch that each listing fills, left untouched so a handle that never counts never maps it
    explicit host_family(const corvane_ext_options &options)
        : count_processes_too((options.host & CORVANE_EXT_HOST_SKIP_PROCESS_COUNT) == 0) {}
    host_family(const host_family &) = delete;
    host_family &operator=(const host_family &) = delete;
    ~host_family();
    bool count_processes_too;
    // Where the handle keeps descriptors.
    kept_descriptor file_nr;
    kept_descriptor loadavg;
    corvane_ext_host record{};
    thread_source threads_from = thread_source::none;
    kernel::dirent_buffer<65536> proc_entries;
    kernel::task_entries task_entries;
    bool sample(family_sample &sample);

private:
    bool read_names(family_sample &sample);
    void count_processes(family_sample &sample);
    bool read_loadavg_total(family_sample &sample, int proc, uint64_t &total);

    // proc/mounts, read every sample (through a descriptor kept on procfs
    // with descriptors kept): poll(2) does not report an option of the
    // procfs changed by fsconfig(2) or in another namespace.
    kept_mount_table mounts_{"proc/mounts", "proc/self"};
    descriptor_budget *budget_ = nullptr;
};

}  // namespace corvane::ext

#endif
