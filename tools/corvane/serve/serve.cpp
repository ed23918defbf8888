// `corvane serve`: the Prometheus exporter. Options, start-up, and the wait
// for SIGTERM or SIGINT; the HTTP side is in http_server.cpp.
#include "../commands.h"
#include "http_server.h"
#include "log.h"

#include <corvane.h>

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvane::serve {
namespace {

constexpr const char *default_listen = "127.0.0.1:9842";

int usage_error(const std::string &problem) { return tool::usage_error("%s", problem.c_str()); }

bool parse_listen(const std::string &text, server_settings &out, std::string &error) {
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
void fit_open_file_limit(server_limits &limits) {
    const rlim_t needed = 2 * static_cast<rlim_t>(limits.connections) + 64;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    if (lim.rlim_cur < needed) {
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? needed : std::min(lim.rlim_max, needed);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < needed) {
        limits.connections = lim.rlim_cur > 96 ? static_cast<unsigned>((lim.rlim_cur - 64) / 2) : 16;
        log_line("open-file limit %llu: at most %u connections at once",
                 static_cast<unsigned long long>(lim.rlim_cur), limits.connections);
    }
}

} // namespace

int run(int argc, char **argv) {
    static const option long_options[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"min-interval", required_argument, nullptr, 'i'},
        {"web-config", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string listen = default_listen, web_config_path;
    bool with_web_config = false;
    double min_interval = 1.0;
    opterr = 0;
    optind = 0; // a fresh scan: the command may have parsed its own options
    for (int opt; (opt = getopt_long(argc, argv, "+:l:i:c:hV", long_options, nullptr)) != -1;) {
        switch (opt) {
        case 'l':
            listen = optarg;
            break;
        case 'i':
            if (!parse_min_interval(optarg, min_interval))
                return usage_error(std::string("--min-interval: '") + optarg +
                                   "' is not a number of seconds from 0 to 86400");
            break;
        case 'c':
            web_config_path = optarg;
            with_web_config = true;
            break;
        case 'h': tool::print_help(); return tool::exit_ok;
        case 'V': tool::print_version(); return tool::exit_ok;
        default: return tool::bad_option(opt, argv);
        }
    }
    if (optind < argc)
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");

    server_settings settings;
    std::string error;
    if (!parse_listen(listen, settings, error))
        return usage_error(error);
    if (with_web_config && web_config_path.empty())
        return usage_error("--web-config: an empty path; leave the option out to serve without TLS and users");
    if (with_web_config) {
        if (!load_web_config(web_config_path, settings.web, error)) {
            log_line("%s", error.c_str());
            return tool::exit_failure;
        }
        for (const std::string &warning : settings.web.warnings)
            log_line("%s: %s", web_config_path.c_str(), warning.c_str());
        if (!settings.web.tls_enabled() && settings.web.users.empty())
            log_line("%s: enables neither TLS nor basic authentication: anyone who reaches the port reads "
                     "the metrics in the clear", web_config_path.c_str());
        settings.web_config_path = web_config_path;
    }
    fit_open_file_limit(settings.limits);
    // One heap for every thread: the server's threads allocate little, and
    // a heap of their own each would keep pages after a crowd of clients.
    mallopt(M_ARENA_MAX, 1);

    // SIGTERM and SIGINT are taken by sigwait below; every thread started
    // from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const auto first_at = std::chrono::steady_clock::now();
    auto first = take_cycle(corvane_init);
    if (!first->ok) {
        log_line("cannot sample this host: %s", first->error.c_str());
        return tool::exit_failure;
    }
    sampler<cycle> samples(
        [] {
            auto c = take_cycle(corvane_collect);
            if (!c->ok)
                log_line("sampling failed: %s", c->error.c_str());
            return c;
        },
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(min_interval)),
        std::move(first), first_at);

    const sockaddr_storage address = settings.address;
    const socklen_t address_len = settings.address_len;
    const bool with_users = !settings.web.users.empty();
    const std::size_t user_count = settings.web.users.size();
    http_server server(std::move(settings), samples, survey_host_view());
    if (!server.start(error)) {
        log_line("%s: %s", listen.c_str(), error.c_str());
        corvane_cleanup();
        return tool::exit_failure;
    }
    log_line("corvane %s listening on %s (min interval %g s%s)", CORVANE_VERSION,
             url_of(address, address_len, server.port(), server.tls()).c_str(), min_interval,
             with_users ? (", basic auth for " + std::to_string(user_count) + " user(s)").c_str()
                        : "");

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    server.stop();
    corvane_cleanup();
    log_line("stopped on %s", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}

} // namespace corvane::serve

namespace corvane::tool {

const char serve_usage[] =
    "  -l, --listen HOST:PORT  where to listen (default 127.0.0.1:9842); [::1]:PORT for\n"
    "                          IPv6, :PORT for every IPv4 address, port 0 for any free\n"
    "                          port   corvane serve --listen 0.0.0.0:9842\n"
    "  -i, --min-interval S    seconds a sample is reused before a request takes a new\n"
    "                          one, 0 to 86400 (default 1)   corvane serve -i 5\n"
    "  -c, --web-config FILE   TLS and basic authentication in the web config format\n"
    "                          of Prometheus exporters (tls_server_config: cert_file,\n"
    "                          key_file; basic_auth_users: user: bcrypt hash)\n"
    "                          corvane serve --web-config /etc/corvane/web.yml\n"
    "                          Endpoints: /metrics, /snapshot.json, /healthz, / (a live\n"
    "                          page). Logs to standard error only; SIGTERM or SIGINT\n"
    "                          stops it with status 0.\n";

int run_serve(int argc, char **argv) { return serve::run(argc, argv); }

} // namespace corvane::tool
