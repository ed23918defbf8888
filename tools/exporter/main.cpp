// corvane-exporter: a Prometheus exporter of this host's figures, by
// collectors as node_exporter has them, with a live page.
#include "program.h"
#include "registry.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace corvane::serve {

namespace {

const char usage[] =
    "Usage: corvane-exporter [OPTION]...\n"
    "A Prometheus exporter of this Linux host's figures, with a live page.\n\n"
    "  -l, --listen HOST:PORT  where to listen (default 127.0.0.1:9842); [::1]:PORT for\n"
    "                          IPv6, :PORT for every IPv4 address, port 0 for any free\n"
    "                          port   corvane-exporter --listen 0.0.0.0:9842\n"
    "  -i, --min-interval S    seconds a sample is reused before a request takes a new\n"
    "                          one, 0 to 86400 (default 1)   corvane-exporter -i 5\n"
    "  -c, --web-config FILE   TLS and basic authentication in the web config format\n"
    "                          of Prometheus exporters (tls_server_config: cert_file,\n"
    "                          key_file; basic_auth_users: user: bcrypt hash)\n"
    "                          corvane-exporter --web-config /etc/corvane/web.yml\n"
    "      --path.rootfs DIR   watch the host whose / is mounted at DIR, as from a\n"
    "                          container run with -v /:/host:ro,rslave (default /);\n"
    "                          its mounts are its process 1's, named from its /;\n"
    "                          /metrics only: /snapshot.json and the page stay this\n"
    "                          process's own view\n"
    "                          corvane-exporter --path.rootfs /host\n"
    "      --path.procfs DIR   accepted when it is the rootfs's proc (DIR/proc), and\n"
    "      --path.sysfs DIR    its sys (DIR/sys): both are read below the rootfs only\n"
    "  -h, --help              show this text and exit\n"
    "  -V, --version           show the version and exit\n\n"
    "Endpoints: /metrics (collect[]=NAME and exclude[]=NAME choose collectors),\n"
    "/snapshot.json, /healthz, / (a live page). Logs to standard error only;\n"
    "SIGTERM or SIGINT stops it with status 0.\n\n";

} // namespace

// Callers return its result directly. Text built from user input has to go in as an argument to
// "%s", as the overload in serve.cpp does, or a '%' typed by the user would be read as a
// conversion.
int usage_error(const char *fmt, ...) {
    char message[512]; // one line; a longer one is cut
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    fprintf(stderr, "corvane-exporter: %s (try 'corvane-exporter --help')\n", message);
    return exit_usage;
}

// The leading ':' in the option string makes getopt_long return ':' for a missing value and '?'
// for the rest. parse_options() sets opterr to 0, so this message is the only one printed.
int bad_option(int result, char **argv) {
    // optind has passed the offending word; a long option may carry "=value".
    const char *word = optind > 0 ? argv[optind - 1] : "";
    // For "--foo=bar" this is 5, so the message names "--foo" without the value.
    const int name_len = static_cast<int>(strcspn(word, "="));
    // With "--listen" as the last word optopt is 'l' too, hence the look at the word itself: the
    // message then names '--listen', not '-l'.
    if (result == ':') {
        if (optopt != 0 && strncmp(word, "--", 2) != 0) return usage_error("option '-%c' needs a value", optopt);
        return usage_error("option '%.*s' needs a value", name_len, word);
    }
    // An unknown long option leaves optopt at 0. A short one is named from optopt, because in a
    // cluster such as "-xh" optind may not have moved past the word yet.
    if (optopt != 0) return usage_error("unknown option '-%c'", optopt);
    return usage_error("unknown option '%.*s'", name_len, word);
}

// The collectors' part is generated at run time, while the exit statuses are written out and must
// match the constants in program.h.
void print_help() {
    std::string collectors;
    metrics::append_collector_usage(collectors);
    printf("%s%s\nExit status: 0 stopped by a signal, 1 it could not start, 2 a bad option or value.\n", usage,
           collectors.c_str());
}

void print_version() { printf("corvane-exporter %s\n", CORVANE_VERSION); }

} // namespace corvane::serve

int main(int argc, char **argv) { return corvane::serve::run(argc, argv); }
