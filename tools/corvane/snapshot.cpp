// `corvane snapshot`: one sample or a stream of them, as JSON, Prometheus or
// OpenMetrics text, on standard output or replacing a file atomically.
#include "commands.h"
#include "families_json.h"
#include "registry.h"
#include "scraper.h"

#include <corvane.h>
#include <corvane_ext.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>

namespace corvane::tool {

const char snapshot_usage[] =
    "  -n, --count N         take N samples, one per line (default 1; 0: until\n"
    "                        interrupted)   corvane snapshot --count 5 | jq .system\n"
    "  -i, --interval S      seconds before each sample, 0.01 to 86400, fractions\n"
    "                        allowed (default 1)   corvane snapshot -n 0 -i 0.5\n"
    "  -f, --format F        json, prometheus or openmetrics (default json)\n"
    "                        corvane snapshot --format prometheus\n"
    "  -o, --output FILE     replace FILE atomically with each sample\n"
    "                        corvane snapshot -f prometheus -n 0 -i 15 -o corvane.prom\n"
    "  -p, --pretty          indented JSON (the default for one sample on a terminal)\n"
    "                        corvane snapshot --pretty | less\n"
    "  -c, --compact         one-line JSON (the default elsewhere)\n"
    "                        corvane snapshot --compact\n"
    "  --collector.NAME, --no-collector.NAME, --collector.OPTION=VALUE\n"
    "                        the collectors of the text formats, as corvane-exporter\n"
    "                        takes them   corvane snapshot -f prometheus --no-collector.textfile\n";

namespace {

enum class output_format { json, prometheus, openmetrics };

struct snapshot_options {
    unsigned long count = 1;
    double interval = 1.0;
    output_format format = output_format::json;
    const char *output = nullptr;
    bool pretty = false;
    mode_t mode = 0666; // of the files that --output writes
    metrics::collector_settings collectors;
};

// What a sample is made from: the five records and the companion's
// families for JSON, the collectors for the text formats.
struct sources {
    corvane_ext *families = nullptr; // JSON
    metrics::scraper *collectors = nullptr; // text
};

sigset_t signal_set(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    return set;
}

sigset_t stop_signals() { return signal_set({SIGINT, SIGTERM}); }

// The temporary file that --output is writing, for the last words of a
// stop that could not wait for the write to end.
const char *volatile s_temp_file = nullptr;

void remove_temp_file() {
    if (const char *temp = s_temp_file; temp != nullptr) unlink(temp);
}

// Between samples SIGINT and SIGTERM stay blocked until the wait before the
// next sample takes them, so no signal can slip in between a check and the
// wait. While a sample is taken and written they reach the handler, which
// lets the sample finish but ends the program half a second later whatever
// it waits for. A closed pipe shows up as EPIPE from write() instead of
// killing the process.
bool hold_stop_signals() {
    const sigset_t set = stop_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return install_stop_handlers(remove_temp_file);
}

// Lets the stop signals through for the life of a sample.
struct sample_window {
    sample_window() { change(SIG_UNBLOCK); }
    sample_window(const sample_window &) = delete;
    sample_window &operator=(const sample_window &) = delete;
    ~sample_window() { change(SIG_BLOCK); }
    static void change(int how) {
        const sigset_t set = stop_signals();
        sigprocmask(how, &set, nullptr);
    }
};

// Holds the deadline while the temporary file comes and goes, so that its
// last words never miss a file nor remove one that is no longer ours.
struct deadline_held {
    sigset_t before{};
    deadline_held() {
        const sigset_t set = signal_set({deadline_signal});
        sigprocmask(SIG_BLOCK, &set, &before);
    }
    deadline_held(const deadline_held &) = delete;
    deadline_held &operator=(const deadline_held &) = delete;
    ~deadline_held() { sigprocmask(SIG_SETMASK, &before, nullptr); }
};

timespec add_seconds(timespec t, double seconds) {
    const auto whole = static_cast<time_t>(seconds);
    t.tv_sec += whole;
    t.tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Waits until `deadline` on the monotonic clock; false if a stop signal
// came first (or is pending from earlier).
bool sleep_until(const timespec &deadline) {
    const sigset_t set = stop_signals();
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) left = {}; // late: only take a pending signal
        if (sigtimedwait(&set, nullptr, &left) > 0) return false;
        if (errno == EAGAIN) return true;
        if (errno != EINTR) return false;
    }
}

// Writes all of `text`; errno tells why when it fails.
bool write_all(int fd, const std::string &text) {
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces `path` with `text`: a temporary file in the same folder is
// written, flushed to disk and renamed over it, so readers see either the
// old or the new content. On failure prints the reason and leaves no
// temporary file behind.
bool replace_file(const char *path, const std::string &text, mode_t mode) {
    const char *slash = strrchr(path, '/');
    const std::string folder =
        slash == nullptr ? std::string(".") : std::string(path, static_cast<std::size_t>(slash - path) + 1);
    std::string temp = slash == nullptr ? std::string() : folder;
    temp += '.';
    temp += slash == nullptr ? path : slash + 1;
    temp += ".XXXXXX";

    int fd = -1;
    {
        const deadline_held held;
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0) s_temp_file = temp.c_str();
    }
    if (fd < 0) {
        fprintf(stderr, "corvane: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    const char *step = nullptr;
    if (fchmod(fd, mode) != 0) step = "cannot set the mode of";
    else if (!write_all(fd, text)) step = "cannot write";
    else if (fsync(fd) != 0) step = "cannot flush";
    int reason = errno;
    if (close(fd) != 0 && step == nullptr) {
        step = "cannot write";
        reason = errno;
    }
    if (step == nullptr && rename(temp.c_str(), path) != 0) {
        step = "cannot replace";
        reason = errno;
    }
    {
        const deadline_held held;
        if (step != nullptr) unlink(temp.c_str());
        s_temp_file = nullptr;
    }
    if (step != nullptr) {
        fprintf(stderr, "corvane: %s %s: %s\n", step, path, strerror(reason));
        return false;
    }
    // Make the rename itself durable; a folder that cannot be opened or
    // synced does not undo a replacement that readers already see.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

mode_t file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Appends the latest sample as JSON: the library's own document with the
// companion's families under "families" and the caller's cgroup under
// "container", compact or indented.
bool append_json(std::string &out, bool pretty, corvane_ext *families) {
    const char *json = corvane_get_snapshot_json();
    if (strcmp(json, "{}") == 0) {
        fprintf(stderr, "corvane: cannot make the snapshot: %s\n", corvane_last_error());
        return false;
    }
    if (corvane_ext_sample(families) != 0) {
        fprintf(stderr, "corvane: cannot read the kernel's families: %s\n", corvane_ext_error(families));
        return false;
    }
    if (!append_snapshot_with_families(json, families, pretty, out)) {
        fprintf(stderr, "corvane: cannot write the snapshot\n");
        return false;
    }
    out += '\n';
    return true;
}

// Formats the latest sample into `text` and writes it out, after a blank
// line when `separator` is set. False when the run ends here: `status` is
// then exit_failure, or stays as it was when the reader went away.
bool emit_sample(const snapshot_options &options, bool separator, std::string &text,
                 const sources &from, int &status) {
    text.clear();
    if (separator) text += '\n';
    bool made = true;
    switch (options.format) {
    case output_format::json: made = append_json(text, options.pretty, from.families); break;
    case output_format::prometheus:
        from.collectors->scrape(options.collectors.enabled, tool::metrics_format::prometheus, text,
                                metrics::own_families::scrape);
        break;
    case output_format::openmetrics:
        from.collectors->scrape(options.collectors.enabled, tool::metrics_format::openmetrics, text,
                                metrics::own_families::scrape);
        break;
    }
    if (!made) {
        status = exit_failure;
        return false;
    }
    if (options.output != nullptr) {
        if (replace_file(options.output, text, options.mode)) return true;
        status = exit_failure;
        return false;
    }
    if (write_all(STDOUT_FILENO, text)) return true;
    if (errno != EPIPE) { // a reader that went away ends the stream quietly
        fprintf(stderr, "corvane: cannot write to standard output: %s\n", strerror(errno));
        status = exit_failure;
    }
    return false;
}

int parse_options(int argc, char **argv, snapshot_options &options) {
    static const option long_options[] = {
        {"count", required_argument, nullptr, 'n'},
        {"interval", required_argument, nullptr, 'i'},
        {"format", required_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'},
        {"pretty", no_argument, nullptr, 'p'},
        {"compact", no_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int pretty = -1; // -1: not chosen; a lone sample on a terminal is indented
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":n:i:f:o:pchV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!parse_count(optarg, options.count))
                return usage_error("--count: '%s' is not a whole number from 0 on", optarg);
            break;
        case 'i':
            if (!parse_interval(optarg, options.interval))
                return usage_error("--interval: '%s' is not a number of seconds from 0.01 to 86400",
                                   optarg);
            break;
        case 'f':
            if (strcmp(optarg, "json") == 0) options.format = output_format::json;
            else if (strcmp(optarg, "prometheus") == 0) options.format = output_format::prometheus;
            else if (strcmp(optarg, "openmetrics") == 0) options.format = output_format::openmetrics;
            else
                return usage_error("--format: '%s' is not one of json, prometheus, openmetrics",
                                   optarg);
            break;
        case 'o':
            if (*optarg == '\0') return usage_error("--output: the file name is empty");
            options.output = optarg;
            break;
        case 'p': pretty = 1; break;
        case 'c': pretty = 0; break;
        case 'h': print_help(); return exit_ok;
        case 'V': print_version(); return exit_ok;
        default: return bad_option(c, argv);
        }
    }
    if (optind < argc) return usage_error("unexpected argument '%s'", argv[optind]);
    // Only a lone sample shown on a terminal is indented unless --pretty says
    // so: a stream stays one document a line, and a file does not depend on
    // where standard output goes.
    const bool for_reading = options.count == 1 && options.output == nullptr &&
                             isatty(STDOUT_FILENO) == 1;
    options.pretty = pretty == -1 ? for_reading : pretty == 1;
    return -1; // go on
}

void log_to_stderr(void * /*context*/, metrics::log_level level, std::string_view message) {
    if (level >= metrics::log_level::warning)
        fprintf(stderr, "corvane: %.*s\n", static_cast<int>(message.size()), message.data());
}

// Opens what the chosen format is made from; false after saying why.
bool open_sources(const snapshot_options &options, sources &from,
                  std::unique_ptr<metrics::scraper> &collectors, const metrics::log_sink &log) {
    if (options.format != output_format::json) {
        collectors = std::make_unique<metrics::scraper>(
            options.collectors, metrics::exporter_identity{CORVANE_VERSION}, log);
        std::string error;
        if (!collectors->open(error)) {
            fprintf(stderr, "corvane: %s\n", error.c_str());
            return false;
        }
        from.collectors = collectors.get();
        return true;
    }
    const corvane_ext_options ext = families_json_options();
    if (const int rc = corvane_ext_open(&ext, &from.families); rc != 0) {
        fprintf(stderr, "corvane: cannot open the kernel's families: %s\n", strerror(-rc));
        return false;
    }
    if (corvane_init() != 0) {
        fprintf(stderr, "corvane: cannot start sampling: %s\n", corvane_last_error());
        return false;
    }
    return true;
}

} // namespace

int run_snapshot(int argc, char **argv) {
    snapshot_options options;
    std::string error;
    argc = metrics::take_collector_flags(argc, argv, options.collectors, error);
    if (argc < 0) return usage_error("%s", error.c_str());
    if (const int status = parse_options(argc, argv, options); status >= 0) return status;
    options.mode = file_mode();
    if (!hold_stop_signals()) {
        fprintf(stderr, "corvane: cannot handle stop signals: %s\n", strerror(errno));
        return exit_failure;
    }

    const bool json = options.format == output_format::json;
    const metrics::log_sink log{nullptr, log_to_stderr};
    sources from;
    std::unique_ptr<metrics::scraper> collectors;
    if (!open_sources(options, from, collectors, log)) {
        corvane_ext_close(from.families);
        return exit_failure;
    }
    // Prometheus and OpenMetrics expositions on one stream need a separator.
    const bool separate = !json && options.output == nullptr && options.count != 1;
    std::string text; // reused by every sample
    int status = exit_ok;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (unsigned long taken = 0; options.count == 0 || taken < options.count; taken++) {
        // The library's rates need an interval before the first JSON sample;
        // the collectors' counters do not.
        if (json || taken > 0) {
            next = add_seconds(next, options.interval);
            if (!sleep_until(next)) break;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) next = now; // fell behind: no burst to catch up

        const sample_window window;
        if (json && corvane_collect() != 0) {
            fprintf(stderr, "corvane: sampling failed: %s\n", corvane_last_error());
            status = exit_failure;
            break;
        }
        if (!emit_sample(options, separate && taken > 0, text, from, status) || stop_requested())
            break;
    }
    if (json) corvane_cleanup();
    corvane_ext_close(from.families);
    return status;
}

} // namespace corvane::tool
