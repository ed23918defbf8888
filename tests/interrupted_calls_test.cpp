// The cycle on file systems that are not the kernel's own (a fixture tree on
// tmpfs, FUSE, NFS): reads may answer short before a file's end, and open,
// stat and the like may fail with EINTR while signals arrive. This
// executable replaces those calls with ones that do both
// (interrupting_calls.h), and either path must still give what the plain
// path gives without them.
#include "corvane.h"
#include "corvane_backend.h"
#include "fake_clock.h"
#include "interrupting_calls.h"
#include "kernel_tree.h"
#include "records_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace corvane::test;
using corvane::backend::cycle_path;

class InterruptedCalls : public ::testing::Test {
protected:
    void TearDown() override {
        interrupting_calls::stop();
        corvane::backend::set_cycle_path(cycle_path::fast);
        corvane_cleanup();
        fake_clock::stop();
    }
    // Two cycles a fake second apart from a fresh start, on one path, with
    // short reads and interrupted calls or without.
    static records two_cycles(cycle_path path, const std::string &interrupted_below = "") {
        corvane::backend::set_cycle_path(path);
        corvane_cleanup();
        fake_clock::start();
        corvane_platform_init();
        for (int i = 0; i < 2; i++) {
            fake_clock::advance(1.0);
            if (!interrupted_below.empty()) interrupting_calls::start(interrupted_below);
            corvane_platform_collect();
            interrupting_calls::stop();
        }
        return without_free_space(copy_records());
    }
};

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(CORVANE_FIXTURES))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(InterruptedCalls, EveryFixtureTreeGivesThePlainRecords) {
    const std::vector<std::string> fixtures = fixture_names();
    ASSERT_GE(fixtures.size(), 10u);
    for (const std::string &fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const kernel_tree tree(fixture);
        const records plain = two_cycles(cycle_path::plain);
        EXPECT_EQ(differing_records(two_cycles(cycle_path::fast, tree.root()), plain), "") << "fast path";
        EXPECT_EQ(differing_records(two_cycles(cycle_path::plain, tree.root()), plain), "") << "plain path";
    }
    EXPECT_GT(interrupting_calls::interrupted(), 20 * fixtures.size()) << "few calls interrupted";
    EXPECT_GT(interrupting_calls::shortened(), 20 * fixtures.size()) << "few reads shortened";
}

}  // namespace
