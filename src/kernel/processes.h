// Counting the processes of a /proc and their threads.
#ifndef CORVANE_KERNEL_PROCESSES_H
#define CORVANE_KERNEL_PROCESSES_H

#include "kernel/listing.h"

#include <cstddef>
#include <cstdint>

namespace corvane::kernel {

// A folder of /proc that is a process: its name is a PID.
inline bool is_pid_name(const char *name) { return name[0] >= '1' && name[0] <= '9'; }

// The getdents64 buffer for one task directory.
using task_entries = dirent_buffer<4096>;

// The threads of one process. On procfs the link count of a task directory
// is 2 plus the thread group's thread count, so one stat answers what a
// listing would; elsewhere (a copy of /proc) the directory is listed. 1 when
// the process ended meanwhile.
uint32_t count_threads(int proc_dir, const char *pid, bool by_link_count, task_entries &entries);

// Whether fd (a /proc folder or a file in it) is on procfs (not a copy of
// one, nor a file of FUSE mounted over procfs's own).
bool is_procfs(int fd);

// How a walk counts threads: not at all, by link counts, by listings.
enum class thread_walk { none, link_count, listing };

struct process_count {
    uint64_t processes = 0;
    uint64_t threads = 0;  // 0 when the walk counted none
};

// The process folders of proc_dir, and their threads as walk says.
template <size_t N>
process_count count_processes(int proc_dir, dirent_buffer<N> &proc_entries, task_entries &tasks, thread_walk walk) {
    process_count count;
    for_each_entry(proc_dir, proc_entries, [&](const char *name) {
        if (!is_pid_name(name)) return;
        count.processes++;
        if (walk != thread_walk::none)
            count.threads += count_threads(proc_dir, name, walk == thread_walk::link_count, tasks);
    });
    return count;
}

// Whether a procfs mounted with these options (of /proc/mounts) shows every
// process to every reader: hidepid= (other than 0 or off) hides the
// processes of other users from some callers, subset= all but processes.
bool procfs_shows_every_process(const char *options);

// Whether the caller's PID namespace, as proc_dir's self/ns/pid shows it,
// is the initial one (whose procfs lists every task of the system).
bool in_initial_pid_namespace(int proc_dir);

// The total of tasks of proc_dir's loadavg, where that file is procfs's own:
// LXCFS mounts one of a cgroup's counts over it (on FUSE), also where /proc
// is procfs. One fstatfs more than the read.
bool read_loadavg_total(int proc_dir, uint64_t &tasks);

// The total of tasks in a /proc/loadavg text ("0.20 0.18 0.12 1/80 11206":
// 80), which counts every thread of the system.
bool parse_loadavg_total(const char *text, uint64_t &tasks);

}  // namespace corvane::kernel

#endif
