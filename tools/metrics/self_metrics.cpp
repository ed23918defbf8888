/*
 * Gathers the figures of the running process from getrusage, getrlimit and /proc/self, and works
 * out its start time in epoch seconds. Small proc files go through one reader into a stack buffer,
 * and their numbers through one digit parser. Nothing is kept between calls. In the gathering of
 * figures a source that fails leaves its own at zero and the rest are still read.
 */
#include "self_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::metrics {

namespace {

// Reads a small file of /proc whole into `buf`; the length, or -1.
ssize_t read_proc_file(const char *path, char *buf, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t used = 0;
    // One byte stays free for the terminator, so a 128-byte buffer takes at most 127. A short read
    // is followed by another until end of file.
    while (used + 1 < size) {
        const ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    close(fd);
    buf[used] = '\0';
    return static_cast<ssize_t>(used);
}

// Takes the digits at the front and ignores what follows, so "512 90 3" gives 512; false on an
// empty view, no leading digit or overflow.
bool parse_whole(std::string_view text, uint64_t &out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end != text.data();
}

// The fields of /proc/self/stat after the command name, which may hold
// blanks and parentheses: the text after the last ')'.
std::string_view field_after_name(std::string_view stat, int field) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return {};
    // From "7 (a b) S 1" this leaves " S 1", so field 3 is "S", field 4 is "1" and field 5 an
    // empty view.
    std::string_view rest = stat.substr(close + 1);
    // Field 3 (the state) is the first after the name.
    for (int i = 3;; i++) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return {};
        rest.remove_prefix(start);
        const std::size_t end = rest.find(' ');
        if (i == field) return rest.substr(0, end);
        if (end == std::string_view::npos) return {};
        rest.remove_prefix(end);
    }
}

} // namespace

self_figures read_self() {
    self_figures f;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    char statm[128];
    if (read_proc_file("/proc/self/statm", statm, sizeof statm) > 0) {
        const std::string_view text(statm);
        const std::size_t blank = text.find(' ');
        uint64_t pages = 0, resident = 0;
        const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        // Both fields count pages: 300 resident pages of 4096 bytes give 1228800. The flag tells a
        // failed read from real zeros.
        if (blank != std::string_view::npos && parse_whole(text.substr(0, blank), pages) &&
            parse_whole(text.substr(blank + 1), resident)) {
            f.virtual_bytes = pages * page;
            f.resident_bytes = resident * page;
            f.memory_read = true;
        }
    }
    if (DIR *dir = opendir("/proc/self/fd"); dir != nullptr) {
        uint64_t count = 0;
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') count++;
        closedir(dir);
        // With descriptors 0, 1 and 2 open the listing has four entries, and 3 is reported.
        f.open_fds = count > 0 ? count - 1 : 0; // less the listing's own descriptor
        f.fds_read = true;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) f.max_fds = limit.rlim_cur;
    return f;
}

double process_start_time() {
    char stat[4096];
    if (read_proc_file("/proc/self/stat", stat, sizeof stat) <= 0) return 0;
    uint64_t start_ticks = 0;
    if (!parse_whole(field_after_name(stat, 22), start_ticks)) return 0;
    // btime of /proc/stat, whose lines before it grow with the CPUs.
    const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    // The leading newline ties the match to the start of a line.
    const std::size_t at = text.find("\nbtime ");
    uint64_t boot = 0;
    if (at == std::string::npos) return 0;
    const std::string_view line = std::string_view(text).substr(at + 7);
    if (!parse_whole(line.substr(0, line.find('\n')), boot)) return 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return 0;
    // Field 22 counts clock ticks since boot: boot at 1000 and 250 ticks at 100 a second give
    // 1002.5.
    return static_cast<double>(boot) + static_cast<double>(start_ticks) / static_cast<double>(ticks);
}

} // namespace corvane::metrics
