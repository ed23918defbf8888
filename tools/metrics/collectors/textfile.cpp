// textfile: every *.prom file of --collector.textfile.directory, merged,
// with each file's modification time. A file that cannot be read or parsed,
// gives a family of a collector or a series another file gave is left out
// whole, logged, and raises corvane_textfile_scrape_error: the scrape
// itself goes on.
#include "collectors.h"
#include "text_parser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane::metrics {

namespace {

struct merged_family {
    parsed_family family;
    std::string file; // the first file that gave it
    std::string path; // and its path, for the default HELP
};

struct merged_text {
    std::vector<merged_family> families;
    std::unordered_map<std::string, std::size_t> index;
    std::unordered_set<std::string> series;
};

bool read_whole(int dir, const char *name, std::string &text, timespec &mtime, std::string &error) {
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        close(fd);
        error = "not a regular file";
        return false;
    }
    mtime = st.st_mtim;
    text.clear();
    char chunk[16384];
    for (ssize_t n; ok && (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (!ok) error = strerror(errno);
    close(fd);
    return ok;
}

bool collector_family(std::string_view name) {
    return std::any_of(std::begin(family_table), std::end(family_table),
                       [&](const family_spec &f) { return f.name == name; });
}

// Adds the families of one file, or nothing with `error` set.
bool merge(merged_text &into, std::vector<parsed_family> &families, const std::string &file,
           const std::string &path, std::string &error) {
    std::vector<std::string> keys;
    for (const parsed_family &f : families) {
        if (collector_family(f.name)) {
            error = "family " + f.name + " is a collector's";
            return false;
        }
        if (const auto at = into.index.find(f.name);
            at != into.index.end() && into.families[at->second].family.type != f.type) {
            error = "family " + f.name + " is a " + f.type + " here, a " +
                    into.families[at->second].family.type + " in " + into.families[at->second].file;
            return false;
        }
        for (const parsed_sample &s : f.samples) {
            std::string key = series_key(s);
            if (into.series.contains(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) {
                error = "series " + s.name + " given twice";
                return false;
            }
            keys.push_back(std::move(key));
        }
    }
    for (std::string &key : keys) into.series.insert(std::move(key));
    for (parsed_family &f : families) {
        const auto [at, added] = into.index.try_emplace(f.name, into.families.size());
        if (added) {
            into.families.push_back({std::move(f), file, path});
            continue;
        }
        parsed_family &known = into.families[at->second].family;
        if (!known.has_help && f.has_help) {
            known.help = std::move(f.help);
            known.has_help = true;
        }
        for (parsed_sample &s : f.samples) known.samples.push_back(std::move(s));
    }
    return true;
}

void write_sample(exposition_writer &out, const parsed_sample &s, std::string &line) {
    line = s.name;
    if (!s.labels.empty()) {
        char separator = '{';
        for (const parsed_label &l : s.labels) {
            line += separator;
            line += l.name;
            line += "=\"";
            tool::append_label_value(line, l.value.c_str(), l.value.size());
            line += '"';
            separator = ',';
        }
        line += '}';
    }
    line += ' ';
    tool::append_value(line, s.value);
    out.foreign_line(line);
}

void write_family(exposition_writer &out, const merged_family &m, std::string &line) {
    const parsed_family &f = m.family;
    if (f.samples.empty()) return; // a HELP or TYPE line alone: nothing measured
    std::string type = f.type;
    // OpenMetrics wants a counter's samples to end in _total; one that does
    // not is written as unknown.
    if (out.format() == metrics_format::openmetrics && type == "counter" && !f.name.ends_with("_total"))
        type = "untyped";
    const std::string help = f.has_help ? f.help : "Metric read from " + m.path;
    out.foreign_family(f.name, type, help);
    for (const parsed_sample &s : f.samples) write_sample(out, s, line);
}

struct dir_handle {
    DIR *dir;
    explicit dir_handle(const std::string &path) : dir(opendir(path.c_str())) {}
    dir_handle(const dir_handle &) = delete;
    dir_handle &operator=(const dir_handle &) = delete;
    ~dir_handle() {
        if (dir != nullptr) closedir(dir);
    }
};

} // namespace

namespace {

std::string joined(const std::string &folder, const std::string &name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

// The *.prom files of the folder, in name order; false when it cannot be read.
bool prom_files(const dir_handle &dir, std::vector<std::string> &names) {
    if (dir.dir == nullptr) return false;
    while (const dirent *entry = readdir(dir.dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() > 5 && name.ends_with(".prom") && name.front() != '.') names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return true;
}

// Reads and merges every file; the (path, mtime) of each one merged. False
// when a file or the folder was left out.
bool read_folder(scrape_context &context, merged_text &merged,
                 std::vector<std::pair<std::string, double>> &mtimes) {
    const std::string &folder = context.settings.textfile_directory;
    const dir_handle dir(folder);
    std::vector<std::string> names;
    if (!prom_files(dir, names)) {
        std::string message = "textfile: cannot read the folder ";
        message += folder;
        message += ": ";
        message += strerror(errno);
        context.log(log_level::error, message);
        return false;
    }
    bool all_read = true;
    std::string text, error;
    std::vector<parsed_family> families;
    for (const std::string &name : names) {
        const std::string path = joined(folder, name);
        timespec mtime{};
        if (read_whole(dirfd(dir.dir), name.c_str(), text, mtime, error) && parse_text(text, families, error) &&
            merge(merged, families, name, path, error)) {
            // The file's path and whole seconds, as node_exporter gives them.
            mtimes.emplace_back(path, static_cast<double>(mtime.tv_sec));
            continue;
        }
        std::string message = "textfile: ";
        message += path;
        message += ": ";
        message += error;
        context.log(log_level::error, message);
        all_read = false;
    }
    return all_read;
}

} // namespace

bool collect_textfile(scrape_context &context) {
    exposition_writer &out = context.out;
    std::vector<std::pair<std::string, double>> mtimes;
    merged_text merged;
    const bool errored = !context.settings.textfile_directory.empty() && !read_folder(context, merged, mtimes);
    std::string line;
    for (const merged_family &m : merged.families) write_family(out, m, line);
    out.family(family_id::corvane_textfile_mtime_seconds);
    for (const auto &[path, seconds] : mtimes) out.sample({path}, seconds);
    out.family(family_id::corvane_textfile_scrape_error);
    out.sample(uint64_t{errored ? 1U : 0U});
    return true;
}

} // namespace corvane::metrics
