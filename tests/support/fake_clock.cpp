#include "fake_clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

namespace {

bool s_active;
bool s_wall_active;
double s_monotonic;
double s_wall;

timespec to_timespec(double seconds) {
    const double whole = std::floor(seconds);
    return {static_cast<time_t>(whole), static_cast<long>(std::lround((seconds - whole) * 1e9))};
}

}  // namespace

namespace corvane::test::fake_clock {

void start(double seconds, double wall_seconds) {
    s_monotonic = seconds;
    s_wall = wall_seconds;
    s_active = true;
    s_wall_active = true;
}
void start_monotonic(double seconds) {
    s_monotonic = seconds;
    s_active = true;
    s_wall_active = false;
}
void advance(double seconds) { s_monotonic += seconds; }
void set_wall(double wall_seconds) { s_wall = wall_seconds; }
void stop() { s_active = false; }

}  // namespace corvane::test::fake_clock

extern "C" int clock_gettime(clockid_t clock, timespec *ts) noexcept {
    if (s_active && clock == CLOCK_MONOTONIC) {
        *ts = to_timespec(s_monotonic);
        return 0;
    }
    if (s_active && s_wall_active && clock == CLOCK_REALTIME) {
        *ts = to_timespec(s_wall);
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
}

