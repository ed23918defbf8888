// The subcommands of `corvane` and what they share: option values, errors.
#pragma once

namespace corvane::tool {

// Exit statuses of every subcommand.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1; // the library or the output failed
constexpr int exit_usage = 2;   // a bad option or value, or no terminal for `top`

// A subcommand gets its own name as argv[0] and returns the exit status.
int run_snapshot(int argc, char **argv);
int run_top(int argc, char **argv);
int run_serve(int argc, char **argv);

// Option lines with an example each, printed by --help.
extern const char snapshot_usage[];
extern const char top_usage[];
extern const char serve_usage[];

struct command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *usage;
    const char *summary;
};

// Prints one line "corvane: <message> (try 'corvane --help')" on standard
// error and returns exit_usage.
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports what getopt_long's '?' or ':' result was about and returns
// exit_usage; `argv` is the vector getopt_long scanned.
int bad_option(int result, char **argv);

// A number of seconds from 0.01 to 86400 (a day), fractions allowed; false
// otherwise.
bool parse_interval(const char *text, double &seconds);

// A whole number from 0 on; false otherwise.
bool parse_count(const char *text, unsigned long &count);

// SIGINT and SIGTERM: installs their handler (it restarts interrupted calls).
// A stop signal that the handler takes sets stop_requested() and leaves the
// program half a second to end by itself; when it has not by then (a write
// blocked on a full pipe or a stopped terminal), `last_words` runs (only
// async-signal-safe calls) and the process exits with exit_ok. False if the
// handlers or the timer could not be set up.
bool install_stop_handlers(void (*last_words)());
bool stop_requested();

// The signal that ends the half second; a caller holds it while it does what
// `last_words` must not see half done.
extern const int deadline_signal;

// Prints the usage of every subcommand (--help), or the version (--version).
void print_help();
void print_version();

} // namespace corvane::tool
