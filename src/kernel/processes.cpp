/*
 * Counts a process's threads, reads the task total of the load average and tells whether a view of
 * procfs covers the whole system. The functions that look up files take an open /proc folder and
 * resolve names relative to it, so the working directory plays no part. A failed look-up becomes a
 * fallback count or false, with no error code of its own.
 */
#include "kernel/processes.h"

#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/paths.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>

namespace corvane::kernel {

namespace {
// The inode of the initial PID namespace (PROC_PID_INIT_INO of the kernel),
// fixed since Linux 3.8.
constexpr ino_t k_initial_pid_namespace = 0xEFFFFFFC;
}  // namespace

uint32_t count_threads(int proc_dir, const char *pid, bool by_link_count, task_entries &entries) {
    char rel[512];
    join_path(rel, pid, 255, "/task");
    if (by_link_count) {
        struct stat st;
        if (stat_at(proc_dir, rel, st, 0) != 0) return 1;  // the process ended meanwhile
        // The 2 are the directory's own links, so a link count of 5 means 3 threads; the
        // comparison keeps the unsigned subtraction from wrapping below 2.
        return st.st_nlink > 2 ? static_cast<uint32_t>(st.st_nlink - 2) : 0;
    }
    const unique_fd task(open_at(proc_dir, rel, O_RDONLY | O_DIRECTORY));
    if (!task) return 1;
    uint32_t threads = 0;
    for_each_entry(task.get(), entries, [&threads](const char *tid) {
        if (is_pid_name(tid)) threads++;
    });
    return threads;
}

bool is_procfs(int fd) {
    struct statfs fs;
    return statfs_of(fd, fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool procfs_shows_every_process(const char *options) {
    for (const char *o = options; *o != '\0' && !text_scanner::is_blank(*o);) {
        const size_t len = strcspn(o, ", \t\n");
        if (strncmp(o, "subset=", 7) == 0) return false;
        if (strncmp(o, "hidepid=", 8) == 0) {
            const char *value = o + 8;
            const size_t value_len = len - 8;
            const bool shows = (value_len == 1 && value[0] == '0') || (value_len == 3 && strncmp(value, "off", 3) == 0);
            if (!shows) return false;
        }
        // Steps over the comma as well: in "rw,hidepid=2" the first step is 3 bytes, and the value
        // "2" of the second option then gives false.
        o += len + (o[len] == ',' ? 1 : 0);
    }
    return true;
}

bool in_initial_pid_namespace(int proc_dir) {
    struct stat ns;
    return stat_at(proc_dir, "self/ns/pid", ns, 0) == 0 && ns.st_ino == k_initial_pid_namespace;
}

bool read_loadavg_total(int proc_dir, uint64_t &tasks) {
    const int fd = open_at(proc_dir, "loadavg", O_RDONLY);
    if (fd < 0) return false;
    // Asked of the open descriptor, so the check and the read below concern the same file.
    if (!is_procfs(fd)) {
        close(fd);
        return false;
    }
    char text[128];  // "0.20 0.18 0.12 1/80 11206"
    return read_small_file(fd, text, sizeof text) && parse_loadavg_total(text, tasks);
}

bool parse_loadavg_total(const char *text, uint64_t &tasks) {
    text_scanner scan(text);
    char word[32];
    for (int field = 0; field < 3; field++)
        if (!scan.word(word, sizeof word)) return false;
    uint64_t runnable = 0;
    // number() skips blanks and accepts a sign, so the digit test refuses "1/ 80" and "1/-80";
    // tasks is written only on success.
    return scan.number(runnable) && scan.literal('/') && text_scanner::is_digit(*scan.rest()) && scan.number(tasks);
}

}  // namespace corvane::kernel
