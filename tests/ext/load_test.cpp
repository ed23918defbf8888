// The load family: the parser on texts, the family over fixture trees and
// damaged files, and the real host against its own /proc/loadavg.
#include "ext/load.h"
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::ext::parse_loadavg;
using corvane::test::fixture_tree;
using corvane::test::open_ext;
using corvane::test::read_text;

// One present bit can cover several fields: the averages bit stands for load1, load5 and load15
// together, and the tasks bit for runnable and tasks.
constexpr uint64_t k_averages = CORVANE_EXT_LOAD_AVERAGES;
constexpr uint64_t k_tasks = CORVANE_EXT_LOAD_TASKS;
constexpr uint64_t k_pid = CORVANE_EXT_LOAD_NEWEST_PID;

// Three averages are the least a text must hold to parse. The task pair and the pid are optional
// and are read in order, so in "7 8" the missing slash costs the pid as well, though a number
// follows.
TEST(ParseLoadavg, Texts) {
    struct case_ {
        const char *text;
        bool parsed;
        uint64_t present;
        double load1, load5, load15;
        uint64_t runnable, tasks, pid;
    };
    // A vector, not an array, because two more rows are built at run time and appended below. The
    // row with 23 nines shows that a count too large for 64 bits is held at UINT64_MAX, keeps its
    // bit, and does not stop the pid after it from being read.
    std::vector<case_> cases = {
        {"0.52 0.58 0.59 2/1234 56789\n", true, k_averages | k_tasks | k_pid, 0.52, 0.58, 0.59, 2, 1234, 56789},
        {"3.17 2.05 1.50 5/1873 402215", true, k_averages | k_tasks | k_pid, 3.17, 2.05, 1.50, 5, 1873, 402215},
        {"  12.00\t7.5 300.25 1/5 1\n", true, k_averages | k_tasks | k_pid, 12.0, 7.5, 300.25, 1, 5, 1},
        {"0.00 0.00 0.00 1/96", true, k_averages | k_tasks, 0, 0, 0, 1, 96, 0},
        {"0.10 0.20 0.30", true, k_averages, 0.1, 0.2, 0.3, 0, 0, 0},
        {"0.10 0.20 0.30 7 8", true, k_averages, 0.1, 0.2, 0.3, 0, 0, 0},     // no slash
        {"0.10 0.20 0.30 7 /8", true, k_averages, 0.1, 0.2, 0.3, 0, 0, 0},    // parted
        {"0.10 0.20 0.30 1/99999999999999999999999 3", true, k_averages | k_tasks | k_pid, 0.1, 0.2, 0.3, 1,
         UINT64_MAX, 3},
        {"0.10 0.20", false, 0, 0, 0, 0, 0, 0, 0},
        {"-1.00 0.20 0.30 1/2 3", false, 0, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0, 0},
        {"load average: 0.1", false, 0, 0, 0, 0, 0, 0, 0},
    };
    // 400 sevens are about 7.8e399, past the largest double of about 1.8e308. The whole text is
    // refused, not turned into infinity.
    const std::string beyond_doubles = std::string(400, '7') + " 0.1 0.2 1/2 3";
    // The integer part is 2^64, one more than uint64_t can hold, so an average must not be
    // gathered in a 64-bit integer. Doubles just above 2^64 are 4096 apart, so the .5 is lost and
    // exactly 2^64 is expected.
    const std::string beyond_64_bits = "18446744073709551616.5 0.1 0.2 1/2 3";
    cases.push_back({beyond_doubles.c_str(), false, 0, 0, 0, 0, 0, 0, 0});
    cases.push_back({beyond_64_bits.c_str(), true, k_averages | k_tasks | k_pid, 18446744073709551616.0, 0.1, 0.2, 1,
                     2, 3});
    for (const auto &c : cases) {
        corvane_ext_load got;
        // With all bits set beforehand the doubles are NaN, which equals nothing, and the counts
        // are UINT64_MAX. A field the parser leaves alone therefore fails its check, also when the
        // parse is refused.
        memset(&got, 0xFF, sizeof got);
        EXPECT_EQ(parse_loadavg(c.text, got), c.parsed) << c.text;
        EXPECT_EQ(got.present, c.present) << c.text;
        EXPECT_EQ(got.load1, c.load1) << c.text;
        EXPECT_EQ(got.load5, c.load5) << c.text;
        EXPECT_EQ(got.load15, c.load15) << c.text;
        EXPECT_EQ(got.runnable, c.runnable) << c.text;
        EXPECT_EQ(got.tasks, c.tasks) << c.text;
        EXPECT_EQ(got.newest_pid, c.pid) << c.text;
    }
}

TEST(LoadFamily, ReadsTheFixture) {
    const fixture_tree tree("ext-load-busy-host");
    auto handle = open_ext(tree.root(), CORVANE_EXT_LOAD);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_LOAD), CORVANE_EXT_READ);
    // After a good read the reason is an empty string and not a null pointer, which EXPECT_STREQ
    // would tell apart.
    EXPECT_STREQ(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_LOAD), "");
    corvane_ext_load load{};
    ASSERT_EQ(corvane_ext_get_load(handle.get(), &load, sizeof load), 0);
    EXPECT_EQ(load.present, k_averages | k_tasks | k_pid);
    EXPECT_EQ(load.load1, 3.17);
    EXPECT_EQ(load.load5, 2.05);
    EXPECT_EQ(load.load15, 1.50);
    EXPECT_EQ(load.runnable, 5u);
    EXPECT_EQ(load.tasks, 1873u);
    EXPECT_EQ(load.newest_pid, 402215u);
}

// A damaged /proc/loadavg is unreadable, with its reason, and gives no
// record; once mended, the next sample reads it again.
TEST(LoadFamily, DamagedFileIsUnreadableNotZero) {
    struct case_ {
        const char *what;
        void (*damage)(const fixture_tree &);
        const char *reason;
    } cases[] = {
        {"missing", [](const fixture_tree &t) { t.remove("proc/loadavg"); }, strerror(ENOENT)},
        {"a directory", [](const fixture_tree &t) { t.remove("proc/loadavg"); t.mkdir("proc/loadavg"); },
         strerror(EISDIR)},
        {"empty", [](const fixture_tree &t) { t.write("proc/loadavg", ""); }, "no load averages in it"},
        {"binary", [](const fixture_tree &t) { t.write("proc/loadavg", std::string("\0\x01\x02", 3)); },
         "no load averages in it"},
    };
    for (const auto &c : cases) {
        const fixture_tree tree("ext-load-busy-host");
        // The handle is opened on the whole tree and the damage comes after, so the sample has to
        // notice it.
        auto handle = open_ext(tree.root(), CORVANE_EXT_LOAD);
        ASSERT_TRUE(handle);
        c.damage(tree);
        // The sample itself still succeeds: the failure of a family is reported through its status
        // and error text, not through this return value.
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_LOAD), CORVANE_EXT_UNREADABLE)
            << c.what;
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_LOAD)),
                  tree.root() + "/proc/loadavg: " + c.reason)
            << c.what;
        corvane_ext_load load{};
        EXPECT_EQ(corvane_ext_get_load(handle.get(), &load, sizeof load), -ENODATA) << c.what;
        EXPECT_EQ(load.present, 0u) << c.what;

        // The directory case needs the path cleared before a file can be written there. The same
        // handle is then sampled again, without reopening.
        tree.remove("proc/loadavg");
        tree.write("proc/loadavg", "1.00 2.00 3.00 4/5 6\n");
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_LOAD), CORVANE_EXT_READ) << c.what;
        ASSERT_EQ(corvane_ext_get_load(handle.get(), &load, sizeof load), 0) << c.what;
        EXPECT_EQ(load.load15, 3.0) << c.what;
    }
}

// No load average is negative, so a -1 that the stream never replaced cannot match a sampled
// figure.
struct loadavg_text {
    double load1 = -1, load5 = -1, load15 = -1;
    uint64_t tasks = 0;
};

loadavg_text host_loadavg() {
    std::istringstream in(read_text("/proc/loadavg"));
    loadavg_text t;
    std::string tasks;
    in >> t.load1 >> t.load5 >> t.load15 >> tasks;
    // For "2/1234" find gives 1 and the text from index 2, "1234", is converted.
    t.tasks = std::stoull(tasks.substr(tasks.find('/') + 1));
    return t;
}

// The host's own file, read just before and just after: the averages are
// one of the two (they move every five seconds), and the task count lies
// between them give or take the tasks started meanwhile.
TEST(LoadFamily, AgreesWithThisHost) {
    auto handle = open_ext("/", CORVANE_EXT_LOAD);
    ASSERT_TRUE(handle);
    const loadavg_text before = host_loadavg();
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const loadavg_text after = host_loadavg();
    corvane_ext_load load{};
    ASSERT_EQ(corvane_ext_get_load(handle.get(), &load, sizeof load), 0);
    EXPECT_EQ(load.present, k_averages | k_tasks | k_pid);
    // All three averages must come from the same read; a mix of old and new ones is not accepted.
    const bool as_before = load.load1 == before.load1 && load.load5 == before.load5 && load.load15 == before.load15;
    const bool as_after = load.load1 == after.load1 && load.load5 == after.load5 && load.load15 == after.load15;
    EXPECT_TRUE(as_before || as_after) << load.load1 << " " << load.load5 << " " << load.load15;
    const uint64_t low = std::min(before.tasks, after.tasks);
    const uint64_t high = std::max(before.tasks, after.tasks);
    // The allowance is added to the sampled count, not taken from low, because an unsigned low of
    // 30 minus 50 would wrap to a huge number.
    EXPECT_GE(load.tasks + 50, low);
    EXPECT_LE(load.tasks, high + 50);
    EXPECT_GE(load.runnable, 1u);  // this test itself
}

}  // namespace
