// The exporter's log: one line per event on standard error, and a summary
// in place of a flood of like lines.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace corvane::serve {

enum class log_level { info, warning, error };

// One line: "2026-01-02T03:04:05.678Z corvane-exporter info: message", the
// time in UTC to the millisecond.
__attribute__((format(printf, 2, 0))) inline void log_message(log_level level, const char *format,
                                                              va_list args) {
    char message[1024];
    std::vsnprintf(message, sizeof message, format, args);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    static constexpr const char *levels[] = {"info", "warning", "error"};
    // One write: lines never interleave.
    std::fprintf(stderr, "%s.%03ldZ corvane-exporter %s: %s\n", when, now.tv_nsec / 1000000,
                 levels[static_cast<int>(level)], message);
}

__attribute__((format(printf, 1, 2))) inline void log_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_message(log_level::info, format, args);
    va_end(args);
}

__attribute__((format(printf, 1, 2))) inline void log_warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_message(log_level::warning, format, args);
    va_end(args);
}

__attribute__((format(printf, 1, 2))) inline void log_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_message(log_level::error, format, args);
    va_end(args);
}

// Lines about what clients do wrong, grouped by a key (a client's address,
// or the kind of message): the first line of a key in an interval is logged,
// the others are counted and told in one line when the interval ends.
class fault_log {
public:
    using clock = std::chrono::steady_clock;
    explicit fault_log(clock::duration interval) : interval_(interval) {}

    void report(const std::string &key, const std::string &line) {
        std::lock_guard lock(mutex_);
        const auto now = clock::now();
        // Past a bound on distinct keys, further ones share one.
        const std::string k = entries_.size() < max_keys || entries_.contains(key) ? key : "other sources";
        auto [it, fresh] = entries_.try_emplace(k);
        if (fresh || now - it->second.since >= interval_) {
            tell(k, it->second);
            it->second = {now, 0};
            log_warning("%s", line.c_str());
            return;
        }
        ++it->second.more;
    }

    // Tells and forgets the keys whose interval has ended.
    void flush(bool all = false) {
        std::lock_guard lock(mutex_);
        const auto now = clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (all || now - it->second.since >= interval_) {
                tell(it->first, it->second);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    static constexpr std::size_t max_keys = 4096;
    struct entry {
        clock::time_point since;
        std::uint64_t more = 0;
    };
    void tell(const std::string &key, const entry &e) const {
        if (e.more == 0)
            return;
        log_warning("%s: %llu more like the last in %.0f s", key.c_str(), static_cast<unsigned long long>(e.more),
                 std::chrono::duration<double>(interval_).count());
    }

    const clock::duration interval_;
    std::mutex mutex_;
    std::map<std::string, entry> entries_;
};

} // namespace corvane::serve
