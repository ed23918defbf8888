// Cycles of the five records on the cycle's fast or plain path, for the
// tests that compare the two.
#pragma once

#include "corvane_backend.h"
#include "records_copy.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::test {

// Init and two collects a fake second apart from a fresh start, on one path;
// before_collect and after_collect, where given, run around each collect.
// The records, without the free space of the tree's file system.
records two_cycles(backend::cycle_path path, const std::function<void()> &before_collect = {},
                   const std::function<void()> &after_collect = {});

// After each case: the fast path again, the library ended, the clock real.
class path_cycles_test : public ::testing::Test {
protected:
    void TearDown() override;
};

}  // namespace corvane::test
