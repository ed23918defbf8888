// Memory statistics: the token scan of /proc/meminfo and its fallbacks.
#include "corvane.h"
#include "kernel_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace corvane::test;

namespace {

// 64 bits wide so that the products are too: 16318332 * KiB is 16709971968, more than an int can
// hold.
constexpr uint64_t KiB = 1024;

// Reads the fixture itself and not the tree under test, so every replacement starts from the
// unedited text and edits do not pile up.
std::string fixture_meminfo(const std::string &fixture) {
    return read_text(std::string(CORVANE_FIXTURES) + "/" + fixture + "/proc/meminfo");
}

// The line of `text` that starts with `key` replaced by `line` ("" drops it).
std::string replace_line(const std::string &text, const std::string &key, const std::string &line) {
    // The newline in front lets the first line match the same search as the others. Searching for
    // "\n" + key ties the key to the start of a line, so "Cached:" does not hit "SwapCached:".
    std::string t = "\n" + text;
    const size_t at = t.find("\n" + key);
    // A missing key is reported but does not stop the test; the text goes back unchanged.
    if (at == std::string::npos) {
        ADD_FAILURE() << "no line " << key;
        return text;
    }
    const size_t end = t.find('\n', at + 1);
    // at + 1 is the first character of the key, and end - at characters from there reach through
    // the line's own newline. A dropped line therefore leaves no blank one, and a new line has to
    // bring its newline with it.
    t.replace(at + 1, end - at, line.empty() ? "" : line + "\n");
    return t.substr(1);
}

const std::string k_modern = "kernel-6.1-four-cores";

class Memory : public ::testing::Test {
protected:
    // Starts the platform layer directly, before the test body has built its tree. The body then
    // decides when each cycle reads the files, which corvane_init would not leave to it.
    void SetUp() override { corvane_platform_init(); }
    void TearDown() override { corvane_cleanup(); }
    static void cycle() { corvane_platform_collect(); }
};

TEST_F(Memory, Kernel61FullMeminfo) {
    kernel_tree tree(k_modern);
    cycle();
    // A reference to the live global, not a copy: it shows whatever the latest cycle wrote.
    const corvane_mem_info &m = g_mem_info;
    EXPECT_EQ(m.total_physical_bytes, 16318332 * KiB);
    EXPECT_EQ(m.available_physical_bytes, 13066100 * KiB);
    EXPECT_EQ(m.total_commit_bytes, 10256314 * KiB);
    EXPECT_EQ(m.committed_bytes, 9845120 * KiB);
    EXPECT_EQ(m.pool_paged_bytes, 344020 * KiB);
    EXPECT_EQ(m.pool_nonpaged_bytes, 168868 * KiB);
    // The cache figure is a sum of two lines, 3938216 + 312540 = 4250756 kB.
    EXPECT_EQ(m.cache_bytes, (3938216 + 312540) * KiB);
    // The share of memory that is not available: 3252232 / 16318332, about 19.93 %.
    EXPECT_NEAR(m.memory_load_percent, 100.0 * (16318332 - 13066100) / 16318332, 1e-9);
}

// Without MemAvailable (kernels before 3.14), free memory, page cache and
// buffers count as available. A MemAvailable of 0 is the kernel's word that
// nothing is: page cache full of shmem cannot be reclaimed.
struct available_case {
    // Also becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, and no two rows may share one.
    const char *name;
    const char *fixture;
    const char *line;  // replaces the MemAvailable line when not nullptr
    uint64_t total_kb;
    // What the cycle must report, in kB. It may not exceed total_kb, since the test subtracts the
    // two as unsigned numbers.
    uint64_t available_kb;
};

class MemoryAvailable : public Memory, public ::testing::WithParamInterface<available_case> {};

TEST_P(MemoryAvailable, FromTheKeyWhenPresentElseFreeCachedBuffers) {
    const available_case &c = GetParam();
    kernel_tree tree(c.fixture);
    if (c.line != nullptr)
        tree.write("proc/meminfo", replace_line(fixture_meminfo(c.fixture), "MemAvailable:", c.line));
    cycle();
    EXPECT_EQ(g_mem_info.available_physical_bytes, c.available_kb * KiB);
    // For the 3.2 kernel 1278644 + 1859340 + 201216 = 3339200 kB are available of 4049168, a load
    // of about 17.53 %. A MemAvailable of 0 gives 100 %.
    EXPECT_NEAR(g_mem_info.memory_load_percent,
                100.0 * static_cast<double>(c.total_kb - c.available_kb) /
                    static_cast<double>(c.total_kb),
                1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, MemoryAvailable,
    ::testing::Values(available_case{"kernel_3_2_without_memavailable",
                                     "kernel-3.2-without-memavailable", nullptr, 4049168,
                                     1278644 + 1859340 + 201216},
                      available_case{"memavailable_zero_is_used", "kernel-6.1-four-cores",
                                     "MemAvailable:          0 kB", 16318332, 0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Memory, Kernel32WithoutMemAvailableReadsTheOtherKeys) {
    kernel_tree tree("kernel-3.2-without-memavailable");
    cycle();
    EXPECT_EQ(g_mem_info.total_physical_bytes, 4049168 * KiB);
    EXPECT_EQ(g_mem_info.total_commit_bytes, 3122308 * KiB);
    EXPECT_EQ(g_mem_info.committed_bytes, 2381928 * KiB);
    EXPECT_EQ(g_mem_info.pool_paged_bytes, 140112 * KiB);
    EXPECT_EQ(g_mem_info.pool_nonpaged_bytes, 28804 * KiB);
}

TEST_F(Memory, CommitLimitAbsentOrZeroIsTotalMemory) {
    kernel_tree tree;
    // The empty string makes replace_line drop the line; the other value keeps the key but sets it
    // to 0. Both must fall back to MemTotal.
    for (const char *line : {"", "CommitLimit:           0 kB"}) {
        tree.write("proc/meminfo", replace_line(fixture_meminfo(k_modern), "CommitLimit:", line));
        cycle();
        EXPECT_EQ(g_mem_info.total_commit_bytes, 16318332 * KiB) << '"' << line << '"';
        EXPECT_EQ(g_mem_info.committed_bytes, 9845120 * KiB);
    }
}

TEST_F(Memory, AvailableAtOrAboveTotalGivesNoLoad) {
    kernel_tree tree(k_modern);
    cycle();
    // The load has to be above zero first, or the zeros expected below could be left over from the
    // start.
    ASSERT_GT(g_mem_info.memory_load_percent, 0.0);
    // One value equals MemTotal and the other is 1 kB above it, where a plain unsigned subtraction
    // would wrap round to a huge load.
    for (const char *line : {"MemAvailable:   16318332 kB", "MemAvailable:   16318333 kB"}) {
        tree.write("proc/meminfo", replace_line(fixture_meminfo(k_modern), "MemAvailable:", line));
        cycle();
        EXPECT_EQ(g_mem_info.memory_load_percent, 0.0) << line;
    }
}

TEST_F(Memory, MemTotalAbsentKeepsLoad) {
    kernel_tree tree(k_modern);
    cycle();
    const double load = g_mem_info.memory_load_percent;
    // The inner call drops MemTotal and the outer one changes MemAvailable. With the total at 0
    // there is nothing to divide by, so the load of the cycle before must stay while the byte
    // fields follow the new file.
    tree.write("proc/meminfo",
               replace_line(replace_line(fixture_meminfo(k_modern), "MemTotal:", ""), "MemAvailable:",
                            "MemAvailable:    1000000 kB"));
    cycle();
    EXPECT_EQ(g_mem_info.total_physical_bytes, 0u);
    EXPECT_EQ(g_mem_info.available_physical_bytes, 1000000 * KiB);
    EXPECT_EQ(g_mem_info.memory_load_percent, load);
}

TEST_F(Memory, KeysMatchWholeWithCaseAndColon) {
    kernel_tree tree;
    // Every near miss is still a key, a number and a unit, so the scan gets past it to the lines
    // that count. "Memavailable:" does not match either, which brings in the fallback of 2000000 +
    // 1000000 kB.
    tree.write("proc/meminfo",
               "memtotal:        8000000 kB\n"
               "MEMTOTAL:        8000000 kB\n"
               "MemTotal         8000000 kB\n"
               "MemTotal::       8000000 kB\n"
               "MemFree:         2000000 kB\n"
               "Memavailable:    7000000 kB\n"
               "Cached:          1000000 kB\n"
               "cached:          5000000 kB\n");
    cycle();
    EXPECT_EQ(g_mem_info.total_physical_bytes, 0u);
    EXPECT_EQ(g_mem_info.available_physical_bytes, (2000000 + 1000000) * KiB);
    EXPECT_EQ(g_mem_info.cache_bytes, 1000000 * KiB);
}

class MemoryUnit : public Memory, public ::testing::WithParamInterface<const char *> {};

// The third token is read to keep the scan in step but does not scale the value: "1000 GB" still
// gives 1024000 bytes.
TEST_P(MemoryUnit, ValueIsKibibytesWhateverTheUnit) {
    kernel_tree tree;
    tree.write("proc/meminfo", std::string("MemTotal:           1000 ") + GetParam() + "\n");
    cycle();
    EXPECT_EQ(g_mem_info.total_physical_bytes, 1000 * KiB);
}

INSTANTIATE_TEST_SUITE_P(Tokens, MemoryUnit, ::testing::Values("kB", "MB", "GB", "pages"));

// The scan takes "key value unit" triples. A line without a unit, like the
// huge-page counts, lends the next line's key as its unit; the scan after it
// fails and nothing further is read.
TEST_F(Memory, LineWithoutUnitEndsTheScan) {
    kernel_tree tree;
    // The second triple is "HugePages_Total:", 0, "MemFree:". The third takes 2000000 for its key
    // and fails on "kB" as a number, so the later lines are never reached. Available stays 0 and
    // the load is 100 %.
    tree.write("proc/meminfo",
               "MemTotal:        8000000 kB\n"
               "HugePages_Total:       0\n"
               "MemFree:         2000000 kB\n"
               "MemAvailable:    3000000 kB\n"
               "Cached:          1000000 kB\n"
               "Buffers:           10000 kB\n");
    cycle();
    EXPECT_EQ(g_mem_info.total_physical_bytes, 8000000 * KiB);
    EXPECT_EQ(g_mem_info.available_physical_bytes, 0u);
    EXPECT_EQ(g_mem_info.cache_bytes, 0u);
    EXPECT_EQ(g_mem_info.memory_load_percent, 100.0);
}

TEST_F(Memory, FileMissingKeepsEveryField) {
    kernel_tree tree(k_modern);
    cycle();
    corvane_mem_info before;
    // A copy of the whole struct, so that the memcmp below covers every field, one added later
    // too.
    memcpy(&before, &g_mem_info, sizeof before);
    tree.remove("proc/meminfo");
    cycle();
    EXPECT_EQ(memcmp(&g_mem_info, &before, sizeof before), 0);
}

TEST_F(Memory, MissingKeysCountZeroNotTheOldValue) {
    kernel_tree tree(k_modern);
    cycle();
    // The cycle before filled all the fields from the full fixture, so a key missing here would
    // show its old value if it were not reset. Available falls back to MemFree alone, and (4000000
    // - 1000000) / 4000000 is 75 %.
    tree.write("proc/meminfo", "MemTotal:        4000000 kB\nMemFree:         1000000 kB\n");
    cycle();
    const corvane_mem_info &m = g_mem_info;
    EXPECT_EQ(m.total_physical_bytes, 4000000 * KiB);
    EXPECT_EQ(m.available_physical_bytes, 1000000 * KiB);
    EXPECT_EQ(m.total_commit_bytes, 4000000 * KiB);
    EXPECT_EQ(m.committed_bytes, 0u);
    EXPECT_EQ(m.pool_paged_bytes, 0u);
    EXPECT_EQ(m.pool_nonpaged_bytes, 0u);
    EXPECT_EQ(m.cache_bytes, 0u);
    EXPECT_NEAR(m.memory_load_percent, 75.0, 1e-9);
}

TEST_F(Memory, FileWithoutKnownKeysZeroesBytesAndKeepsLoad) {
    kernel_tree tree(k_modern);
    cycle();
    const double load = g_mem_info.memory_load_percent;
    // An empty file is not a missing one: it opens and yields no keys, so the byte fields go to 0
    // where a missing file leaves them alone.
    tree.write("proc/meminfo", "");
    cycle();
    const corvane_mem_info &m = g_mem_info;
    for (uint64_t field : {m.total_physical_bytes, m.available_physical_bytes, m.total_commit_bytes,
                           m.committed_bytes, m.pool_paged_bytes, m.pool_nonpaged_bytes,
                           m.cache_bytes})
        EXPECT_EQ(field, 0u);
    EXPECT_EQ(m.memory_load_percent, load);
}

// Values whose bytes do not fit 64 bits read as the largest count, as do
// sums of them; before, 2^54 + 1 KiB read as 1,024 bytes.
struct huge_value_case {
    const char *name;
    const char *meminfo;
    // The three expected figures are in bytes, unlike the kB fields of available_case.
    uint64_t total;
    uint64_t available;
    uint64_t cache;
};

class MemoryHugeValue : public Memory, public ::testing::WithParamInterface<huge_value_case> {};

TEST_P(MemoryHugeValue, SaturatesInsteadOfWrapping) {
    const huge_value_case &c = GetParam();
    kernel_tree tree;
    tree.write("proc/meminfo", c.meminfo);
    cycle();
    EXPECT_EQ(g_mem_info.total_physical_bytes, c.total);
    EXPECT_EQ(g_mem_info.available_physical_bytes, c.available);
    EXPECT_EQ(g_mem_info.cache_bytes, c.cache);
    // Only the range is checked, as the rows differ widely. In the row with the sums, available is
    // far above the total, and the load must still not turn negative.
    EXPECT_GE(g_mem_info.memory_load_percent, 0.0);
    EXPECT_LE(g_mem_info.memory_load_percent, 100.0);
}

constexpr uint64_t k_most = UINT64_MAX;

// The edge is 2^54 KiB, which is 2^64 bytes. One KiB less, 18014398509481983, gives 2^64 - 1024
// and still fits. In the last row each part is 2^53 KiB, or 2^63 bytes, so two of them already
// reach 2^64.
INSTANTIATE_TEST_SUITE_P(
    Values, MemoryHugeValue,
    ::testing::Values(
        huge_value_case{"largest_that_fits",
                        "MemTotal: 18014398509481983 kB\nMemAvailable: 1 kB\n",
                        18014398509481983 * KiB, KiB, 0},
        huge_value_case{"two_to_the_54_kib", "MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n",
                        k_most, KiB, 0},
        huge_value_case{"two_to_the_54_plus_one_kib",
                        "MemTotal: 18014398509481985 kB\nMemAvailable: 1 kB\n", k_most, KiB, 0},
        huge_value_case{"beyond_64_bits_as_scanned",
                        "MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n", k_most, KiB, 0},
        // each part fits; the fallback sum and the cache sum do not
        huge_value_case{"sums_of_parts",
                        "MemTotal: 8000000 kB\nMemFree: 9007199254740992 kB\n"
                        "Buffers: 9007199254740992 kB\nCached: 9007199254740992 kB\n",
                        8000000 * KiB, k_most, k_most}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
