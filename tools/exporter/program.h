// What corvane-exporter's parts share about the program: exit statuses,
// usage errors, help and version.
#pragma once

namespace corvane::serve {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1; // it could not start or serve
constexpr int exit_usage = 2;   // a bad option or value

// Prints "corvane-exporter: <message> (try 'corvane-exporter --help')" and
// returns exit_usage.
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports what getopt_long's '?' or ':' result was about; exit_usage.
int bad_option(int result, char **argv);

void print_help();
void print_version();

// The options, start-up and the wait for SIGTERM or SIGINT (serve.cpp).
int run(int argc, char **argv);

} // namespace corvane::serve
