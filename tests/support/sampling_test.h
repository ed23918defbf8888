// Base of tests that drive sampling cycles on the fake clock; each test
// starts and ends with the library at its load state.
#pragma once

#include "corvane.h"
#include "fake_clock.h"

#include <gtest/gtest.h>

namespace corvane::test {

class sampling_test : public ::testing::Test {
protected:
    void SetUp() override {
        fake_clock::start();
        corvane_platform_init();
    }
    void TearDown() override {
        fake_clock::stop();
        corvane_cleanup();
    }
    // One cycle, `seconds` after the previous one (or the start).
    static void cycle(double seconds = 1.0) {
        fake_clock::advance(seconds);
        EXPECT_EQ(corvane_platform_collect(), 0);
    }
    // The backend started afresh, and its first cycle a second later.
    static void first_cycle() {
        fake_clock::start();
        corvane_platform_init();
        cycle(1.0);
    }
};

}  // namespace corvane::test
