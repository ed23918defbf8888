// A clock the tests move by hand. The test executable's own clock_gettime
// takes the place of the C library's, so the backend's
// interval between two cycles is whatever the test makes it.
#pragma once

namespace corvane::test::fake_clock {

// From now on CLOCK_MONOTONIC reads `seconds` and the wall clock reads
// `wall_seconds` (both until changed); every other clock stays real.
void start(double seconds = 1000.0, double wall_seconds = 1.7e9);
// Only CLOCK_MONOTONIC reads `seconds`; the wall clock stays real (a fuzzing
// engine times its runs and timeouts with it).
void start_monotonic(double seconds = 1000.0);
void advance(double seconds);       // moves the monotonic clock
void set_wall(double wall_seconds);  // sets the wall clock, as an operator might
void stop();                         // every clock real again

}  // namespace corvane::test::fake_clock
