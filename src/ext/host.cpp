/*
 * Samples the host's names, its open file handles and, unless switched off, its counts of
 * processes and threads into one record, which the accessor at the end copies out. Each sample
 * starts from an empty record, and a bit in present is set only beside a value that was read, so a
 * source that fails costs its own fields and not the rest. Only running out of memory makes a
 * sample fail. Names come from uname for the running system and from files below any other root.
 * The thread count has three possible sources, picked anew in each sample by what the proc folder
 * turns out to be.
 */
#include "ext/host.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/paths.h"
#include "kernel/text_lines.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_file_nr[] = "proc/sys/fs/file-nr";
constexpr char k_proc[] = "proc";

struct name_file {
    const char *rel;
    size_t field;  // offset of the const char * in the record
    uint64_t bit;
    bool optional;  // a kernel may lack it
};
// The order is that of the texts array in read_names, which pairs its entries with these by index.
// A new entry needs its place in both.
constexpr name_file k_name_files[] = {
    {"proc/sys/kernel/hostname", offsetof(corvane_ext_host, hostname), CORVANE_EXT_HOST_HOSTNAME, false},
    {"proc/sys/kernel/osrelease", offsetof(corvane_ext_host, release), CORVANE_EXT_HOST_RELEASE, false},
    {"proc/sys/kernel/version", offsetof(corvane_ext_host, version), CORVANE_EXT_HOST_VERSION, false},
    {"proc/sys/kernel/arch", offsetof(corvane_ext_host, machine), CORVANE_EXT_HOST_MACHINE, true},
};

// The offset must come from offsetof on a const char * member of the record, as in k_name_files;
// nothing here checks it.
const char *&name_at(corvane_ext_host &record, size_t offset) {
    return *reinterpret_cast<const char **>(reinterpret_cast<unsigned char *>(&record) + offset);
}

// Whether the mount table of text shows the procfs on mount_point (its last
// entry there counts) to every reader.
bool procfs_on_shows_every_process(kernel::line_reader &mounts, const char *mount_point) {
    bool shows = false;
    char line[1024];
    const size_t len = strlen(mount_point);
    while (mounts.next_line(line, sizeof line)) {
        // "proc /proc proc rw,nosuid,hidepid=2 0 0"
        const char *dir = strchr(line, ' ');
        // The space after the match keeps "/proc" from matching "/proc/sys" or "/process".
        if (dir == nullptr || strncmp(dir + 1, mount_point, len) != 0 || dir[1 + len] != ' ') continue;
        const char *type = dir + 1 + len + 1;
        if (strncmp(type, "proc ", 5) != 0) {
            shows = false;  // something else mounted over it
            continue;
        }
        // Skipping the 5 characters of "proc " leaves the mount options, "rw,nosuid,hidepid=2 0 0"
        // in the example above. A later entry for the same point overwrites the answer, since it
        // is mounted on top.
        shows = kernel::procfs_shows_every_process(type + 5);
    }
    return shows;
}

}  // namespace

// Takes "1952 0 65536" as 1952 handles of at most 65536; the middle count is read only to reach
// the third. The record is changed only once all three were found.
bool parse_file_nr(const char *text, corvane_ext_host &out) {
    kernel::text_scanner scan(text);
    uint64_t allocated = 0, unused = 0, max = 0;
    if (!kernel::text_scanner::is_digit(text[0]) || !scan.number(allocated) || !scan.number(unused) ||
        !scan.number(max))
        return false;
    out.file_handles = allocated;
    out.file_handles_max = max;
    out.present |= CORVANE_EXT_HOST_FILE_HANDLES;
    return true;
}

bool host_family::read_names(family_sample &sample) {
    // An empty root text means the handle was opened on "/", where uname answers for the running
    // system. Under another root it would name the wrong host, so the files there are read
    // instead.
    if (sample.files().root_text()[0] == '\0') {
        struct utsname names;
        if (uname(&names) != 0) {
            sample.unreadable("uname", errno);
            return true;
        }
        const char *texts[] = {names.nodename, names.release, names.version, names.machine};
        for (size_t i = 0; i < 4; i++) {
            // The texts lie in a struct on the stack, so the record must point to copies in the
            // handle's store.
            const char *copy = sample.strings().add(texts[i]);
            if (copy == nullptr) return false;
            name_at(record, k_name_files[i].field) = copy;
            record.present |= k_name_files[i].bit;
        }
        return true;
    }
    for (const name_file &file : k_name_files) {
        const int fd = sample.files().open(file.rel);
        // An optional file that does not exist is no error: its bit stays unset and nothing is
        // reported.
        if (fd < 0 && errno == ENOENT && file.optional) continue;
        char text[512];
        if (!kernel::read_small_file(fd, text, sizeof text)) {
            sample.unreadable(file.rel, errno);
            continue;
        }
        // Only the first line counts, without its newline: "web1\n" is stored as the 4 characters
        // "web1".
        const char *copy = sample.strings().add(text, strcspn(text, "\n"));
        if (copy == nullptr) return false;
        name_at(record, file.field) = copy;
        record.present |= file.bit;
    }
    return true;
}

// The total of tasks of proc's loadavg where that file is procfs's own
// (kernel::read_loadavg_total): through a kept descriptor, where the handle
// keeps them.
bool host_family::read_loadavg_total(family_sample &sample, int proc, uint64_t &total) {
    char text[128];  // "0.20 0.18 0.12 1/80 11206"
    if (loadavg && kernel::reread_small_file(loadavg.get(), text, sizeof text))
        return kernel::parse_loadavg_total(text, total);
    // Reached when no descriptor is kept or the kept one could not be read again; it is dropped so
    // that a fresh one can take its place.
    loadavg.reset();
    if (!sample.kept_descriptors().has_room(1)) return kernel::read_loadavg_total(proc, total);
    const int fd = kernel::open_at(proc, "loadavg", O_RDONLY);
    // Until keep succeeds the descriptor is this function's to close. Afterwards loadavg owns it,
    // so the read below must not close it.
    if (!on_procfs(fd) || !loadavg.keep(fd, sample.kept_descriptors())) {
        if (fd >= 0) close(fd);
        return false;
    }
    return kernel::reread_small_file(fd, text, sizeof text) && kernel::parse_loadavg_total(text, total);
}

// Threads come from proc/loadavg's total where it counts what this proc/
// lists: a procfs of the initial PID namespace that hides no process (its
// entry in proc/mounts, at the root's proc). Elsewhere from the link counts
// of the task folders on procfs, or their listings in a copy of /proc.
void host_family::count_processes(family_sample &sample) {
    // Stays none on each early return, so threads_from names a source only when the record holds a
    // thread count.
    threads_from = thread_source::none;
    const kernel::unique_fd proc(sample.files().open(k_proc));
    if (!proc) {
        sample.unreadable(k_proc, errno);
        return;
    }
    thread_source source = thread_source::listing;
    uint64_t total = 0;
    if (kernel::is_procfs(proc.get())) {
        source = thread_source::link_count;
        char mount_point[4096];
        // Remembered for the destructor, which gets no sample and so has no other way to the
        // budget that mounts_ must be released to.
        budget_ = &sample.kept_descriptors();
        kernel::line_reader mounts(mounts_.open(sample.files(), *budget_));
        // Loadavg counts the tasks of the whole system. If hidepid or a PID namespace leaves only
        // 12 processes visible here, a total of 80 would not belong to them. When one of these
        // checks or the read fails, the source stays link_count.
        if (mounts && kernel::rooted_path(mount_point, sizeof mount_point, sample.files().root_text(), "/proc") &&
            procfs_on_shows_every_process(mounts, mount_point) && kernel::in_initial_pid_namespace(proc.get())) {
            if (read_loadavg_total(sample, proc.get(), total)) source = thread_source::loadavg;
        }
    }
    const kernel::thread_walk walk = source == thread_source::loadavg     ? kernel::thread_walk::none
                                     : source == thread_source::link_count ? kernel::thread_walk::link_count
                                                                           : kernel::thread_walk::listing;
    // With loadavg's total in hand the walk counts processes only and leaves the task folders
    // alone.
    const kernel::process_count count = kernel::count_processes(proc.get(), proc_entries, task_entries, walk);
    // A proc folder without a process, such as an empty mount point, is reported as unreadable
    // instead of as a count of 0.
    if (count.processes == 0) {
        sample.unreadable(k_proc, "no process in it");
        return;
    }
    record.processes = count.processes;
    record.threads = source == thread_source::loadavg ? total : count.threads;
    record.present |= CORVANE_EXT_HOST_PROCESSES | CORVANE_EXT_HOST_THREADS;
    threads_from = source;
}

host_family::~host_family() {
    // The budget is unset if no sample found a procfs; mounts_ was then never opened.
    if (budget_ != nullptr) mounts_.release(*budget_);
}

bool host_family::sample(family_sample &sample) {
    // Clears the present bits and the name pointers of the last sample, whose texts the handle has
    // already dropped.
    record = corvane_ext_host{};
    if (!read_names(sample)) return false;
    char text[128];
    if (!sample.read_kept(file_nr, k_file_nr, text, sizeof text, kernel::record_end::zero_read))
        sample.unreadable(k_file_nr, errno);
    else if (!parse_file_nr(text, record))
        sample.unreadable(k_file_nr, "no three counts in it");
    if (count_processes_too) count_processes(sample);
    return true;
}

}  // namespace corvane::ext

extern "C" int corvane_ext_get_host(const corvane_ext *handle, corvane_ext_host *out, size_t size) {
    using corvane::ext::host_family;
    const host_family *host = corvane::ext::read_family<host_family>(handle, CORVANE_EXT_FAMILY_HOST);
    return corvane::ext::copy_record(handle, host != nullptr ? &host->record : nullptr, sizeof(corvane_ext_host),
                                     out, size, "host");
}
