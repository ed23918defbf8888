// The cycle on file systems that are not the kernel's own (a fixture tree on
// tmpfs, FUSE, NFS): reads may answer short before a file's end, and open,
// stat and the like may fail with EINTR while signals arrive. This
// executable replaces those calls with ones that do both
// (interrupting_calls.h), and either path must still give what the plain
// path gives without them.
#include "corvane.h"
#include "corvane_backend.h"
#include "interrupting_calls.h"
#include "kernel_tree.h"
#include "path_cycles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace corvane::test;
using corvane::backend::cycle_path;

class InterruptedCalls : public path_cycles_test {
protected:
    void TearDown() override {
        interrupting_calls::stop();
        path_cycles_test::TearDown();
    }
};

// Two cycles on one path with short reads and interrupted calls below root.
records interrupted_cycles(cycle_path path, const std::string &root) {
    return two_cycles(path, [&root] { interrupting_calls::start(root); }, interrupting_calls::stop);
}

TEST_F(InterruptedCalls, EveryFixtureTreeGivesThePlainRecords) {
    const std::vector<std::string> fixtures = fixture_names();
    ASSERT_GE(fixtures.size(), 10u);
    for (const std::string &fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const kernel_tree tree(fixture);
        const records plain = two_cycles(cycle_path::plain);
        EXPECT_EQ(differing_records(interrupted_cycles(cycle_path::fast, tree.root()), plain), "")
            << "fast path";
        EXPECT_EQ(differing_records(interrupted_cycles(cycle_path::plain, tree.root()), plain), "")
            << "plain path";
    }
    EXPECT_GT(interrupting_calls::interrupted(), 20 * fixtures.size()) << "few calls interrupted";
    EXPECT_GT(interrupting_calls::shortened(), 20 * fixtures.size()) << "few reads shortened";
}

}  // namespace
