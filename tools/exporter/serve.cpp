// corvane-exporter's options, start-up, and the wait for SIGTERM or SIGINT;
// the HTTP side is in http_server.cpp.
#include "families_json.h"
#include "http_server.h"
#include "log.h"
#include "metrics_source.h"
#include "program.h"
#include "registry.h"
#include "scraper.h"

#include <corvane.h>
#include <corvane_ext.h>

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <malloc.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace corvane::serve {
namespace {

constexpr const char *default_listen = "127.0.0.1:9842";

int usage_error(const std::string &problem) { return serve::usage_error("%s", problem.c_str()); }

bool parse_listen(const std::string &text, listen_point &out, std::string &error) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "--listen takes HOST:PORT, not '" + text + "'";
        return false;
    }
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        host = "0.0.0.0";
    char *end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || port[0] == '-' || port[0] == '+' || errno != 0 ||
        number > 65535) {
        error = "--listen: '" + port + "' is not a port number";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "--listen: cannot use host '" + host + "': " + gai_strerror(rc);
        return false;
    }
    std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
    out.address_len = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// Seconds from 0 (sample on every request) to a day, fractions allowed.
bool parse_min_interval(const char *text, double &out) {
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 ||
        value > 86400)
        return false;
    out = value;
    return true;
}

// The sockets systemd passes (LISTEN_PID is this process, LISTEN_FDS of
// them from descriptor 3 on), taken once: the variables go, so that a child
// does not take them too. None when not socket-activated.
std::vector<listen_point> sockets_from_systemd(std::string &error) {
    std::vector<listen_point> points;
    const char *pid = std::getenv("LISTEN_PID"), *fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != getpid())
        return points;
    const long count = std::strtol(fds, nullptr, 10);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    for (int fd = 3; fd < 3 + count; ++fd) {
        listen_point p;
        p.socket = fd;
        p.address_len = sizeof p.address;
        int type = 0;
        socklen_t type_len = sizeof type;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&p.address), &p.address_len) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
            error = "descriptor " + std::to_string(fd) + " from systemd is not a stream socket";
            return {};
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        points.push_back(p);
    }
    return points;
}

std::string url_of(const sockaddr_storage &address, socklen_t len, std::uint16_t port, bool tls) {
    char host[INET6_ADDRSTRLEN] = "?";
    getnameinfo(reinterpret_cast<const sockaddr *>(&address), len, host, sizeof host, nullptr, 0,
                NI_NUMERICHOST);
    const bool v6 = address.ss_family == AF_INET6;
    return std::string(tls ? "https://" : "http://") + (v6 ? "[" : "") + host + (v6 ? "]" : "") +
           ":" + std::to_string(port) + "/";
}

// Each connection may hold two descriptors (its socket and the duplicate the
// request deadline acts on); raise the soft limit to fit, else lower the cap.
// Descriptors the disks and net families may each keep open between
// scrapes (one per file they read again), before the open-file limit; the
// other families, a few files each, an eighth of that (collector_settings).
constexpr rlim_t kept_per_family = 256;
constexpr rlim_t families_keeping = 3; // disks, net, and eight at an eighth

// Raises the open-file limit for the connections and the descriptors the
// collectors keep; what does not fit takes from the kept ones first, then
// from the connections. Returns the descriptors each family may keep.
uint64_t fit_open_file_limit(server_limits &limits) {
    const rlim_t for_connections = 2 * static_cast<rlim_t>(limits.connections) + 64;
    const rlim_t needed = for_connections + families_keeping * kept_per_family;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    if (lim.rlim_cur < needed) {
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? needed : std::min(lim.rlim_max, needed);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur >= needed)
        return kept_per_family;
    if (lim.rlim_cur >= for_connections)
        return (lim.rlim_cur - for_connections) / families_keeping;
    limits.connections = lim.rlim_cur > 96 ? static_cast<unsigned>((lim.rlim_cur - 64) / 2) : 16;
    log_line("open-file limit %llu: at most %u connections at once",
             static_cast<unsigned long long>(lim.rlim_cur), limits.connections);
    return 0;
}

// --listen, as often as given; else the sockets systemd passes; else the
// default address. -1 to go on, else the exit status.
int listen_points(std::vector<std::string> &listens, server_settings &settings, bool &activated) {
    std::string error;
    if (listens.empty())
        settings.listen = sockets_from_systemd(error);
    if (!error.empty()) {
        log_error("%s", error.c_str());
        return exit_failure;
    }
    activated = !settings.listen.empty();
    if (listens.empty() && !activated)
        listens.emplace_back(default_listen);
    for (const std::string &text : listens) {
        listen_point point;
        if (!parse_listen(text, point, error))
            return usage_error(error);
        settings.listen.push_back(point);
    }
    return -1;
}

// The options besides the collectors'.
struct options {
    std::vector<std::string> listens;
    std::string web_config_path;
    bool with_web_config = false;
    double min_interval = 1.0;
    std::string rootfs = "/", procfs, sysfs; // "": the rootfs's proc and sys
};

// A path without its final slashes ("/" stays).
std::string without_final_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The root folder the companion reads from --path.rootfs, --path.procfs and
// --path.sysfs: it reads proc/ and sys/ below one root, so the other two
// must be the root's; -1 to go on, else the exit status.
int settle_paths(options &given, std::string &root) {
    if (given.rootfs.empty() || given.rootfs.front() != '/')
        return usage_error("--path.rootfs: '" + given.rootfs + "' is not an absolute path");
    root = without_final_slash(given.rootfs);
    const std::string below = root == "/" ? "" : root;
    for (const auto &[flag, value, folder] : {std::tuple{"--path.procfs", &given.procfs, "/proc"},
                                              std::tuple{"--path.sysfs", &given.sysfs, "/sys"}}) {
        if (value->empty() || without_final_slash(*value) == below + folder) continue;
        return usage_error(std::string(flag) + " '" + *value + "' is not " + below + folder +
                           ": proc and sys are read below --path.rootfs only");
    }
    return -1;
}

// -1 to go on, else the exit status.
int parse_options(int argc, char **argv, options &out) {
    static const option long_options[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"min-interval", required_argument, nullptr, 'i'},
        {"web-config", required_argument, nullptr, 'c'},
        {"path.rootfs", required_argument, nullptr, 'R'},
        {"path.procfs", required_argument, nullptr, 'P'},
        {"path.sysfs", required_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 0; // a fresh scan: the command may have parsed its own options
    for (int opt; (opt = getopt_long(argc, argv, "+:l:i:c:hV", long_options, nullptr)) != -1;) {
        switch (opt) {
        case 'l':
            out.listens.emplace_back(optarg);
            break;
        case 'i':
            if (!parse_min_interval(optarg, out.min_interval))
                return usage_error(std::string("--min-interval: '") + optarg +
                                   "' is not a number of seconds from 0 to 86400");
            break;
        case 'c':
            out.web_config_path = optarg;
            out.with_web_config = true;
            break;
        case 'R': out.rootfs = optarg; break;
        case 'P': out.procfs = optarg; break;
        case 'S': out.sysfs = optarg; break;
        case 'h': print_help(); return exit_ok;
        case 'V': print_version(); return exit_ok;
        default: return bad_option(opt, argv);
        }
    }
    if (optind < argc)
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (out.with_web_config && out.web_config_path.empty())
        return usage_error("--web-config: an empty path; leave the option out to serve without TLS and users");
    return settle_paths(out, out.rootfs);
}

// Loads the web config into `settings`, logging its warnings; false after
// logging why it cannot.
bool read_web_config(const std::string &path, server_settings &settings) {
    std::string error;
    if (!load_web_config(path, settings.web, error)) {
        log_error("%s", error.c_str());
        return false;
    }
    for (const std::string &warning : settings.web.warnings)
        log_warning("%s: %s", path.c_str(), warning.c_str());
    if (!settings.web.tls_enabled() && settings.web.users.empty())
        log_warning("%s: enables neither TLS nor basic authentication: anyone who reaches the port reads "
                    "the metrics in the clear", path.c_str());
    settings.web_config_path = path;
    return true;
}

// SIGTERM and SIGINT, blocked for sigwait; every thread started from here
// on inherits the mask.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

void log_collector_line(void * /*context*/, metrics::log_level level, std::string_view message) {
    if (level >= metrics::log_level::warning)
        log_error("%.*s", static_cast<int>(message.size()), message.data());
}

// The companion families of /snapshot.json, sampled in each cycle (the
// sampler never runs two at once); without them the five records alone.
// They hold nothing from one sample to the next, so the handle (about
// 150 KiB of tables) is closed after the first cycle and opened again
// when a second one is taken: a server that is only scraped keeps none.
class snapshot_families {
public:
    snapshot_families() : options_(tool::families_json_options()) {
        open();
        wanted_ = handle_ != nullptr;
    }
    // The handle for a cycle, opened again if it was closed; nullptr
    // when it cannot be opened.
    corvane_ext *for_cycle() {
        if (wanted_ && handle_ == nullptr)
            open();
        return handle_.get();
    }
    void close() { handle_.reset(); }

private:
    void open() {
        corvane_ext *opened = nullptr;
        if (const int rc = corvane_ext_open(&options_, &opened); rc != 0)
            log_error("/snapshot.json without the families: %s", std::strerror(-rc));
        handle_.reset(opened);
    }

    corvane_ext_options options_;
    std::unique_ptr<corvane_ext, decltype(&corvane_ext_close)> handle_{nullptr, corvane_ext_close};
    bool wanted_ = false;
};

// The --listen texts for a message, or where the sockets came from.
std::string listen_names(const std::vector<std::string> &listens) {
    std::string where;
    for (const std::string &text : listens)
        where += (where.empty() ? "" : ", ") + text;
    return where.empty() ? "the sockets from systemd" : where;
}

} // namespace

int run(int argc, char **argv) {
    // The collectors' flags first: they are node_exporter's, many and made
    // from the registry, and getopt need not know them.
    static metrics::collector_settings collectors;
    {
        std::string problem;
        argc = metrics::take_collector_flags(argc, argv, collectors, problem);
        if (argc < 0)
            return usage_error(problem);
    }
    options given;
    if (const int status = parse_options(argc, argv, given); status >= 0)
        return status;
    collectors.root = given.rootfs;
    std::vector<std::string> &listens = given.listens;
    const std::string &web_config_path = given.web_config_path;
    const bool with_web_config = given.with_web_config;
    const double min_interval = given.min_interval;

    server_settings settings;
    std::string error;
    bool activated = false;
    if (const int status = listen_points(listens, settings, activated); status >= 0)
        return status;
    if (with_web_config && !read_web_config(web_config_path, settings))
        return exit_failure;
    collectors.kept_descriptors = fit_open_file_limit(settings.limits);
    // One heap for every thread: the server's threads allocate little, and
    // a heap of their own each would keep pages after a crowd of clients.
    mallopt(M_ARENA_MAX, 1);
    // A scrape's buffers (its text, the answer, its gzip form: tens of KiB
    // each) go back to the system when freed at the top of the heap, not
    // kept up to the default 128 KiB threshold: about 80 KiB less resident
    // for a few page faults a scrape (bench/README.md).
    mallopt(M_TRIM_THRESHOLD, 16 * 1024);
    mallopt(M_TOP_PAD, 0);

    const sigset_t stop_signals = block_stop_signals();

    snapshot_families families;
    const auto first_at = std::chrono::steady_clock::now();
    auto first = take_cycle(corvane_init, families.for_cycle());
    families.close();
    if (!first->ok) {
        log_error("cannot sample this host: %s", first->error.c_str());
        return exit_failure;
    }
    sampler<cycle> samples(
        [&families] {
            auto c = take_cycle(corvane_collect, families.for_cycle());
            if (!c->ok)
                log_error("sampling failed: %s", c->error.c_str());
            return c;
        },
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(min_interval)),
        std::move(first), first_at);

    metrics::scraper scraper(collectors, metrics::exporter_identity{CORVANE_VERSION},
                             metrics::log_sink{nullptr, log_collector_line});
    if (!scraper.open(error)) {
        log_error("%s", error.c_str());
        corvane_cleanup();
        return exit_failure;
    }
    metrics_source metrics(scraper, collectors.enabled,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(min_interval)));

    const std::vector<listen_point> points = settings.listen;
    const bool with_users = !settings.web.users.empty();
    const std::size_t user_count = settings.web.users.size();
    http_server server(std::move(settings), samples, metrics, survey_host_view());
    if (!server.start(error)) {
        log_error("%s: %s", listen_names(listens).c_str(), error.c_str());
        corvane_cleanup();
        return exit_failure;
    }
    for (std::size_t i = 0; i < points.size(); ++i)
        log_line("corvane %s listening on %s%s (min interval %g s%s)", CORVANE_VERSION,
                 url_of(points[i].address, points[i].address_len, server.port(i), server.tls()).c_str(),
                 activated ? ", a socket from systemd" : "", min_interval,
                 with_users ? (", basic auth for " + std::to_string(user_count) + " user(s)").c_str() : "");
    malloc_trim(0); // what start-up alone needed (configuration, filters, the first samples)

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    server.stop();
    corvane_cleanup();
    log_line("stopped on %s", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}

} // namespace corvane::serve
