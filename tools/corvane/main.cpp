// corvane: samples this host through libcorvane. The first word names the
// subcommand; without one, the options belong to `snapshot`.
#include "commands.h"
#include "registry.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace corvane::tool {
namespace {

const command commands[] = {
    {"snapshot", run_snapshot, snapshot_usage,
     "print samples as JSON, Prometheus or OpenMetrics text (the default)"},
    {"top", run_top, top_usage, "a live view of the host in the terminal"},
    {"serve", run_serve, serve_usage, "a Prometheus exporter with a live web page"},
};

volatile sig_atomic_t s_stop_requested = 0;
timer_t s_deadline{};
void (*s_last_words)() = nullptr;

void take_stop_signal(int /*signal*/) {
    const int saved = errno; // the interrupted code may be about to read it
    if (s_stop_requested == 0) {
        s_stop_requested = 1;
        const itimerspec grace{{0, 0}, {0, 500000000L}};
        timer_settime(s_deadline, 0, &grace, nullptr);
    }
    errno = saved;
}

[[noreturn]] void take_deadline(int /*signal*/) {
    if (s_last_words != nullptr) s_last_words();
    _exit(exit_ok);
}

} // namespace

const int deadline_signal = SIGALRM;

bool install_stop_handlers(void (*last_words)()) {
    s_last_words = last_words;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = deadline_signal;
    if (timer_create(CLOCK_MONOTONIC, &event, &s_deadline) != 0) return false;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, deadline_signal);
    action.sa_flags = SA_RESTART;
    action.sa_handler = take_deadline;
    if (sigaction(deadline_signal, &action, nullptr) != 0) return false;
    action.sa_handler = take_stop_signal;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

bool stop_requested() { return s_stop_requested != 0; }

int usage_error(const char *fmt, ...) {
    char message[512]; // one line; a longer one is cut
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    fprintf(stderr, "corvane: %s (try 'corvane --help')\n", message);
    return exit_usage;
}

int bad_option(int result, char **argv) {
    // optind has passed the offending word; a long option may carry "=value".
    const char *word = optind > 0 ? argv[optind - 1] : "";
    const int name_len = static_cast<int>(strcspn(word, "="));
    if (result == ':') {
        if (optopt != 0 && strncmp(word, "--", 2) != 0)
            return usage_error("option '-%c' needs a value", optopt);
        return usage_error("option '%.*s' needs a value", name_len, word);
    }
    if (optopt != 0) return usage_error("unknown option '-%c'", optopt);
    return usage_error("unknown option '%.*s'", name_len, word);
}

bool parse_interval(const char *text, double &seconds) {
    char *end = nullptr;
    errno = 0;
    const double value = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(value >= 0.01 && value <= 86400))
        return false;
    seconds = value;
    return true;
}

bool parse_count(const char *text, unsigned long &count) {
    if (*text < '0' || *text > '9') return false; // strtoul would accept "-1"
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0) return false;
    count = value;
    return true;
}

void print_help() {
    printf("Usage: corvane [COMMAND] [OPTION]...\n"
           "Host metrics of this Linux machine: CPU, memory, file systems, network\n"
           "interfaces and system counters. Without a command, corvane runs snapshot.\n\n"
           "Commands:\n");
    for (const command &c : commands) printf("  %-10s %s\n", c.name, c.summary);
    for (const command &c : commands) printf("\ncorvane %s [OPTION]...\n%s", c.name, c.usage);
    std::string collectors;
    metrics::append_collector_usage(collectors);
    printf("\n%s", collectors.c_str());
    printf("\nEvery command:\n"
           "  -h, --help            show this text and exit\n"
           "  -V, --version         show the version and exit\n\n"
           "Exit status: 0 done, 1 the library or the output failed, 2 a bad option or value.\n");
}

void print_version() { printf("corvane %s\n", CORVANE_VERSION); }

} // namespace corvane::tool

int main(int argc, char **argv) {
    using namespace corvane::tool;
    if (argc > 1) {
        for (const command &c : commands)
            if (strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
        if (argv[1][0] != '-')
            return usage_error("unknown command '%s'", argv[1]);
    }
    return run_snapshot(argc, argv);
}
