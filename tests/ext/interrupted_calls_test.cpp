// The companion library over file systems that are not the kernel's own:
// with reads that answer short and calls that fail with EINTR
// (interrupting_calls.h), every family gives what it gives without them, on
// every fixture tree, also through descriptors kept from the sample before.
#include "corvane_ext.h"
#include "ext_support.h"
#include "fixture_tree.h"
#include "interrupting_calls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace corvane::test;

// Every family's status and records after one sample, as text. A kept
// handle keeps descriptors on any file system and samples once before, so
// that the sample read through them.
std::string sample_text(const std::string &root, bool interrupted, bool kept = false) {
    const ext_handle handle = open_kept(root, corvane_ext_known_families(), kept ? 4096 : 0, true);
    if (!handle) return "not opened";
    if (kept && corvane_ext_sample(handle.get()) != 0) return "first sample failed";
    if (interrupted) interrupting_calls::start(root);
    const int rc = corvane_ext_sample(handle.get());
    interrupting_calls::stop();
    return "sample " + std::to_string(rc) + "\n" + records_text(handle.get());
}

TEST(ExtInterruptedCalls, EveryFixtureTreeGivesTheSameRecords) {
    const std::vector<std::string> fixtures = fixture_names();
    ASSERT_GE(fixtures.size(), 10u);
    for (const std::string &fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const fixture_tree tree(fixture);
        const std::string plain = sample_text(tree.root(), false);
        EXPECT_EQ(sample_text(tree.root(), true), plain);
        EXPECT_EQ(sample_text(tree.root(), true, true), plain) << "through kept descriptors";
    }
    EXPECT_GT(interrupting_calls::interrupted(), 10 * fixtures.size()) << "few calls interrupted";
    EXPECT_GT(interrupting_calls::shortened(), 10 * fixtures.size()) << "few reads shortened";
}

}  // namespace
