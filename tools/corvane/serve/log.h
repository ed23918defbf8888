// The exporter's log: one line per event on standard error.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace corvane::serve {

__attribute__((format(printf, 1, 2))) inline void log_line(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "corvane serve: %s\n", line); // one write: lines never interleave
}

} // namespace corvane::serve
