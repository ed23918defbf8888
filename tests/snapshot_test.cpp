// The JSON snapshot: the document's shape and number forms, a golden text for
// a small two-core host, the edge cases of the records it is built from, and
// names that are not valid UTF-8 or that a loading program wrote itself.
#include "corvane.h"
#include "fake_clock.h"
#include "kernel_tree.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, while Clang answers through __has_feature.
// That query sits in a nested #if because a compiler without __has_feature could not parse the
// call on the #elif line itself.
#define SNAPSHOT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SNAPSHOT_TEST_ASAN 1
#endif
#endif
#ifdef SNAPSHOT_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace corvane::test;

namespace {

// Handed to kernel_tree by the fixture, and also the directory under CORVANE_FIXTURES that holds
// expected-snapshot.json.
const std::string k_host = "two-core-host";
// Ends in a slash because relative paths such as proc/stat are appended to it directly.
const std::string k_host_later = std::string(CORVANE_FIXTURES) + "/two-core-host-two-seconds-later/";
// Compared word for word with corvane_last_error(), so a rewording in the library has to be
// repeated here.
constexpr const char *k_serialize_failure = "Failed to serialize yyjson document to string";
// Being a macro for a literal, it joins the literals next to it at compile time: "/mnt/caf"
// REPLACEMENT is one string.
#define REPLACEMENT "\xEF\xBF\xBD"  // U+FFFD in UTF-8

// Whether a text the library handed out has been released (only the
// sanitizer build can tell; elsewhere the check is skipped).
void expect_released([[maybe_unused]] const char *text) {
#ifdef SNAPSHOT_TEST_ASAN
    // Asks the sanitizer about the address without reading the text, so passing a released pointer
    // does not itself count as a use after free.
    EXPECT_TRUE(__asan_address_is_poisoned(text)) << "the earlier text is still allocated";
#endif
}

using doc_ptr = std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)>;

// No read flags are set, so the parse is strict: invalid UTF-8 or a bare nan in the text gives a
// null document. yyjson_read works on its own copy of the input, so the document stays usable
// after the library has released the text.
doc_ptr parse(const char *text) {
    return doc_ptr(yyjson_read(text, strlen(text), 0), yyjson_doc_free);
}

// Gives null when obj is null, is not an object or lacks the key. Lookups can therefore be nested
// without checks in between, and a missing value ends as a failed comparison instead of a crash.
yyjson_val *member(yyjson_val *obj, const char *key) { return yyjson_obj_get(obj, key); }

// The length comes from yyjson and not from strlen, so a NUL inside a parsed name would be kept
// and noticed. A missing or non-string name turns into a marker that equals none of the expected
// names.
std::string name_of(yyjson_val *obj) {
    yyjson_val *v = member(obj, "name");
    return v != nullptr && yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v))
                                            : std::string("<no name>");
}

// Kinds of value: u unsigned integer, i negative integer, n integer of either
// sign, r real, s string, o object, a array.
char kind_of(yyjson_val *v) {
    // yyjson tags a parsed integer as unsigned unless it is negative, so 0 and 1 give u and -1
    // gives i.
    if (yyjson_is_uint(v)) return 'u';
    if (yyjson_is_sint(v)) return 'i';
    if (yyjson_is_real(v)) return 'r';
    if (yyjson_is_str(v)) return 's';
    if (yyjson_is_obj(v)) return 'o';
    if (yyjson_is_arr(v)) return 'a';
    // Neither b nor ? occurs in a layout, so a boolean, a null or a missing value makes the
    // comparison fail.
    if (yyjson_is_bool(v)) return 'b';
    return '?';
}

using layout = std::vector<std::pair<std::string, char>>;

// Layouts are compared as sequences. Moving, adding, renaming or dropping a member in the writer
// needs the same change in the layout concerned.
const layout k_root_layout{{"timestamp", 'u'}, {"cpu", 'o'},     {"memory", 'o'},
                           {"disks", 'a'},     {"network", 'a'}, {"system", 'o'}};
// The kind r depends on whole reals being written with a fraction: a usage of 100 written as 100
// would parse back as u, written as 100.0 it stays r.
const layout k_cpu_layout{{"core_count", 'u'}, {"total_usage_percent", 'r'}, {"cores", 'a'}};
const layout k_core_layout{{"core", 'u'},           {"usage_percent", 'r'},  {"user_seconds", 'r'},
                           {"system_seconds", 'r'}, {"idle_seconds", 'r'},   {"interrupt_seconds", 'r'},
                           {"dpc_seconds", 'r'},    {"frequency_mhz", 'u'}};
const layout k_memory_layout{{"total_physical_bytes", 'u'}, {"available_physical_bytes", 'u'},
                             {"total_commit_bytes", 'u'},   {"committed_bytes", 'u'},
                             {"pool_paged_bytes", 'u'},     {"pool_nonpaged_bytes", 'u'},
                             {"cache_bytes", 'u'},          {"memory_load_percent", 'r'}};
const layout k_disk_layout{{"name", 's'},           {"total_bytes", 'u'},     {"free_bytes", 'u'},
                           {"read_bytes_sec", 'u'}, {"write_bytes_sec", 'u'}, {"read_iops", 'u'},
                           {"write_iops", 'u'},     {"queue_length", 'r'}};
// is_up has the kind n because its parsed kind follows the stored value: 0 and 1 come back as u, a
// negative number as i.
const layout k_interface_layout{{"name", 's'},           {"bytes_recv_sec", 'u'},   {"bytes_sent_sec", 'u'},
                                {"packets_recv_sec", 'u'}, {"packets_sent_sec", 'u'}, {"errors_in", 'u'},
                                {"errors_out", 'u'},     {"is_up", 'n'}};
const layout k_system_layout{{"uptime_seconds", 'u'},       {"process_count", 'u'},
                             {"thread_count", 'u'},         {"handle_count", 'u'},
                             {"context_switches_sec", 'u'}, {"system_calls_sec", 'u'}};

// The members of obj in their order, each with its kind.
void expect_layout(yyjson_val *obj, const layout &want, const std::string &where) {
    // A failed ASSERT leaves this helper only; the calling test goes on with its other objects,
    // which is why the message carries the name of the place.
    ASSERT_TRUE(obj != nullptr && yyjson_is_obj(obj)) << where << " is not an object";
    layout got;
    size_t idx, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(obj, idx, max, key, val) {
        // The walk follows the order of the text and does not merge equal keys, so a key written
        // twice appears as an extra pair and breaks the comparison.
        got.emplace_back(yyjson_get_str(key), kind_of(val));
    }
    layout expected = want;
    // Where the layout says n, either integer kind is folded into n before comparing; elsewhere
    // the kind must match exactly. The loop stops at the shorter list, and a difference in length
    // is left to the comparison below.
    for (size_t i = 0; i < got.size() && i < expected.size(); i++)
        if (expected[i].second == 'n' && (got[i].second == 'u' || got[i].second == 'i'))
            got[i].second = 'n';
    EXPECT_EQ(got, expected) << where;
}

// The text after the leading "timestamp" member; the stamp goes to *stamp.
std::string without_timestamp(const std::string &text, uint64_t *stamp = nullptr) {
    // The anchor and the comma demand that the stamp is the first member, a plain unsigned
    // integer, and followed by another member. From {"timestamp":17,"cpu":{}} the capture is 17
    // and the rest is "cpu":{}}, which gets its opening brace back on return.
    static const std::regex head(R"(^\{"timestamp":([0-9]+),)");
    std::smatch m;
    if (!std::regex_search(text, m, head)) {
        ADD_FAILURE() << "no leading timestamp in " << text;
        return text;
    }
    // Reached only after a match. When there is none, *stamp keeps the caller's value, so the
    // caller should set it beforehand.
    if (stamp != nullptr) *stamp = std::stoull(m[1].str());
    return "{" + m.suffix().str();
}

// Names the instances of a table of cases after their labels (each case
// prints as its label, too).
template <typename Case>
std::string case_label(const ::testing::TestParamInfo<Case> &c) {
    // googletest makes this part of the test name, so a label may hold only ASCII letters, digits
    // and underscores and must be unique within its table.
    return c.param.label;
}

// The value is pasted in as raw text and can bring the character that follows it:
// fragment("is_up", "0}") gives "is_up":0} and so cannot match the beginning of a longer number.
std::string fragment(const std::string &key, const std::string &value) {
    return "\"" + key + "\":" + value;
}

// Snapshots of the two-core host; the library is left clean after each test.
class TwoCoreHostSnapshot : public ::testing::Test {
protected:
    // "/boot" is a mount point in proc/mounts; statvfs needs it to exist.
    void SetUp() override { tree_.mkdir("boot"); }
    // Runs also after a test that an assertion ended early. FirstCallOnAFreshLibraryInitialisesIt
    // depends on this cleanup to find g_initialized at 0 when other tests ran before it in the
    // same process.
    void TearDown() override {
        fake_clock::stop();
        corvane_cleanup();
    }

    // A first sample, then the host two seconds later: every rate is exact.
    void sample_two_seconds_apart() {
        // The fake clock has to be running before corvane_init takes the first sample, so that
        // both samples are timed by it and lie exactly 2.0 seconds apart.
        fake_clock::start();
        ASSERT_EQ(corvane_init(), 0);
        // The new contents must be in place before corvane_collect reads them. Files outside this
        // list, the mount table among them, stay as they were at the first sample.
        for (const char *rel : {"proc/stat", "proc/diskstats", "proc/net/dev", "proc/uptime"})
            tree_.write(rel, read_text(k_host_later + rel));
        fake_clock::advance(2.0);
        ASSERT_EQ(corvane_collect(), 0);
    }

    // googletest builds a new fixture object for each test, so the files one test rewrites here
    // are not carried over to the next. TearDown runs while the tree still exists.
    kernel_tree tree_{k_host};
};

TEST_F(TwoCoreHostSnapshot, MatchesTheGoldenText) {
    sample_two_seconds_apart();
    // Sizes come from the file system of the temporary tree; fix them.
    ASSERT_EQ(g_disk_count, 2);
    // The sizes below are assigned by row number, so the order of the rows has to be certain
    // first.
    ASSERT_STREQ(g_disks[0].name, "/");
    ASSERT_STREQ(g_disks[1].name, "/boot");
    g_disks[0].total_bytes = 105089261568;
    g_disks[0].free_bytes = 61345832960;
    g_disks[1].total_bytes = 493201408;
    g_disks[1].free_bytes = 378318848;

    // The stamp cannot be known in advance, so it is bracketed by two clock readings. The bounds
    // hold even when a new second begins during the call.
    const auto before = static_cast<uint64_t>(time(nullptr));
    const std::string text = corvane_get_snapshot_json();
    const auto after = static_cast<uint64_t>(time(nullptr));

    std::string golden = read_text(std::string(CORVANE_FIXTURES) + "/" + k_host + "/expected-snapshot.json");
    ASSERT_FALSE(golden.empty());
    // The snapshot ends with its closing brace, so a line feed at the end of the fixture file
    // would be a difference of its own.
    if (golden.back() == '\n') golden.pop_back();
    uint64_t stamp = 0;
    // The stamp is cut from both texts: the one in the golden file may be any number, but it has
    // to be there.
    EXPECT_EQ(without_timestamp(text, &stamp), without_timestamp(golden));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST_F(TwoCoreHostSnapshot, EveryObjectHoldsItsMembersInOrderWithTheirKinds) {
    sample_two_seconds_apart();
    const std::string text = corvane_get_snapshot_json();
    // A failed call answers "{}", which would parse without trouble. Testing for it first makes
    // the message show the library's error instead of a list of absent members.
    ASSERT_NE(text, "{}") << corvane_last_error();
    // Compact: no blank or line break anywhere (no name here holds one), none at the end.
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');

    const doc_ptr doc = parse(text.c_str());
    ASSERT_TRUE(doc) << text;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    expect_layout(root, k_root_layout, "root");

    yyjson_val *cpu = member(root, "cpu");
    expect_layout(cpu, k_cpu_layout, "cpu");
    yyjson_val *cores = member(cpu, "cores");
    // A missing array has size 0, so this also catches a document without cores.
    ASSERT_EQ(yyjson_arr_size(cores), g_cpu_info.core_count);
    for (size_t i = 0; i < yyjson_arr_size(cores); i++) {
        yyjson_val *core = yyjson_arr_get(cores, i);
        expect_layout(core, k_core_layout, "core " + std::to_string(i));
        EXPECT_EQ(yyjson_get_uint(member(core, "core")), i);
    }
    expect_layout(member(root, "memory"), k_memory_layout, "memory");
    expect_layout(member(root, "system"), k_system_layout, "system");

    yyjson_val *disks = member(root, "disks");
    // This has to be an ASSERT, because the loop indexes g_disks by the size of the parsed array;
    // the same holds for g_nets further down.
    ASSERT_EQ(yyjson_arr_size(disks), static_cast<size_t>(g_disk_count));
    for (size_t i = 0; i < yyjson_arr_size(disks); i++) {
        expect_layout(yyjson_arr_get(disks, i), k_disk_layout, "disk " + std::to_string(i));
        EXPECT_EQ(name_of(yyjson_arr_get(disks, i)), g_disks[i].name);
    }
    yyjson_val *network = member(root, "network");
    ASSERT_EQ(yyjson_arr_size(network), static_cast<size_t>(g_net_count));
    for (size_t i = 0; i < yyjson_arr_size(network); i++) {
        expect_layout(yyjson_arr_get(network, i), k_interface_layout, "interface " + std::to_string(i));
        EXPECT_EQ(name_of(yyjson_arr_get(network, i)), g_nets[i].name);
    }
}

TEST_F(TwoCoreHostSnapshot, FirstCallOnAFreshLibraryInitialisesIt) {
    // Planted so that the empty error text below shows that initialising cleared it. Without it
    // the text could have been empty all along.
    corvane_set_error("an older failure");
    ASSERT_EQ(g_initialized, 0);
    const char *text = corvane_get_snapshot_json();
    EXPECT_EQ(g_initialized, 1);
    EXPECT_STREQ(corvane_last_error(), "");

    const doc_ptr doc = parse(text);
    ASSERT_TRUE(doc) << text;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    EXPECT_EQ(yyjson_get_uint(member(member(root, "cpu"), "core_count")), 2u);
    EXPECT_EQ(yyjson_arr_size(member(member(root, "cpu"), "cores")), 2u);
    // The figure lies above 4294967295, so a total narrowed to 32 bits on its way into the
    // document would fail here.
    EXPECT_EQ(yyjson_get_uint(member(member(root, "memory"), "total_physical_bytes")), 8254390272u);
    EXPECT_EQ(yyjson_arr_size(member(root, "disks")), 2u);
    EXPECT_EQ(yyjson_arr_size(member(root, "network")), 2u);
    EXPECT_EQ(yyjson_get_uint(member(member(root, "system"), "uptime_seconds")), 93600u);
}

TEST_F(TwoCoreHostSnapshot, SecondCallWithoutSamplingDiffersOnlyInTimestamp) {
    sample_two_seconds_apart();
    const char *first = corvane_get_snapshot_json();
    // Copied now, because the next successful call releases the text that first points to.
    const std::string first_text = first;
    const char *second = corvane_get_snapshot_json();
    EXPECT_EQ(without_timestamp(second), without_timestamp(first_text));
    // From here on first serves as an address only; its characters must not be read any more.
    expect_released(first);
}

TEST_F(TwoCoreHostSnapshot, CleanupReleasesTheTextAndTheNextCallInitialisesAgain) {
    sample_two_seconds_apart();
    const char *held = corvane_get_snapshot_json();
    ASSERT_STRNE(held, "{}");
    // The message has to outlive corvane_cleanup() and disappear once the next snapshot
    // initialises the library, so it is checked after both steps.
    corvane_set_error("an older failure");
    corvane_cleanup();
    EXPECT_EQ(g_initialized, 0);
    EXPECT_STREQ(corvane_last_error(), "an older failure");
    expect_released(held);

    const char *next = corvane_get_snapshot_json();
    EXPECT_EQ(g_initialized, 1);
    EXPECT_STREQ(corvane_last_error(), "");
    const doc_ptr doc = parse(next);
    ASSERT_TRUE(doc) << next;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    EXPECT_EQ(yyjson_arr_size(member(member(root, "cpu"), "cores")), 2u);
    // A fresh start: no previous sample, so no rate.
    EXPECT_EQ(yyjson_get_uint(member(member(root, "system"), "context_switches_sec")), 0u);
}

// A file system mounted under a Latin-1 path: the kernel writes the byte
// 0xE9 as \351 in the mount table.
TEST_F(TwoCoreHostSnapshot, LatinOneMountPointIsWrittenWithReplacementCharacter) {
    // The doubled backslash puts the four characters \351 into the file. The line is appended,
    // which makes the new mount the third row, index 2, and it must be written before corvane_init
    // reads the table.
    tree_.write("proc/mounts", read_text(tree_.path("proc/mounts")) +
                                   "/dev/sdb1 /srv/caf\\351 ext4 rw,relatime 0 0\n");
    // The directory carries the raw byte, since the library looks it up under the decoded path and
    // not under the escaped one.
    tree_.mkdir("srv/caf\xe9");
    ASSERT_EQ(corvane_init(), 0);
    ASSERT_EQ(g_disk_count, 3);
    EXPECT_STREQ(g_disks[2].name, "/srv/caf\xe9");  // the record keeps the raw bytes

    const char *text = corvane_get_snapshot_json();
    ASSERT_STRNE(text, "{}") << corvane_last_error();
    EXPECT_STREQ(corvane_last_error(), "");
    const doc_ptr doc = parse(text);
    ASSERT_TRUE(doc) << text;
    yyjson_val *disks = member(yyjson_doc_get_root(doc.get()), "disks");
    ASSERT_EQ(yyjson_arr_size(disks), 3u);
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 0)), "/");
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 1)), "/boot");
    // The single byte 0xE9 becomes the three bytes EF BF BD, and the rest of the path is kept.
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 2)), "/srv/caf" REPLACEMENT);
    EXPECT_EQ(yyjson_arr_size(member(yyjson_doc_get_root(doc.get()), "network")), 2u);
}

// The records of the two-core host after one cycle, which the tests then
// rewrite as a loading program may.
class SnapshotOfRecords : public TwoCoreHostSnapshot {
protected:
    void SetUp() override {
        TwoCoreHostSnapshot::SetUp();
        // Initialising here matters for the tests built on this class: a snapshot on a fresh
        // library would take a sample first, while on an initialised one it writes the records as
        // the test left them. A failed ASSERT in SetUp keeps the test body from running, so the
        // tests may use rows 0 and 1 without checking.
        ASSERT_EQ(corvane_init(), 0);
        ASSERT_EQ(g_cpu_info.core_count, 2u);
        ASSERT_EQ(g_disk_count, 2);
        ASSERT_EQ(g_net_count, 2);
    }

    // The parsed snapshot; fails the test when the call failed.
    doc_ptr snapshot() {
        // Only EXPECT can be used, as ASSERT needs a function that returns void. The function
        // therefore returns even after a failure, with a null document or, for "{}", an empty
        // object, and callers test the document before using it.
        const char *text = corvane_get_snapshot_json();
        EXPECT_STRNE(text, "{}") << corvane_last_error();
        doc_ptr doc = parse(text);
        EXPECT_TRUE(doc) << text;
        return doc;
    }
    // The value belongs to doc, so doc must stay alive in a variable for as long as the value is
    // used.
    static yyjson_val *root_member(const doc_ptr &doc, const char *key) {
        return doc ? member(yyjson_doc_get_root(doc.get()), key) : nullptr;
    }
};

TEST_F(SnapshotOfRecords, EmptyTablesAreEmptyArrays) {
    g_disk_count = 0;
    g_net_count = 0;
    const std::string text = corvane_get_snapshot_json();
    // One fragment covers both arrays and the start of system, so it also fixes their order and
    // the absence of blanks between them.
    EXPECT_NE(text.find(R"("disks":[],"network":[],"system":{)"), std::string::npos) << text;
    EXPECT_TRUE(parse(text.c_str()));
}

// stored goes into g_cpu_info.core_count, and elements is the array size to expect, the smaller of
// stored and 128.
struct core_count_case {
    const char *label;
    uint32_t stored;
    size_t elements;
};
// googletest finds this function through the type of its argument when it prints a parameter.
// Without it a struct without a stream operator is shown as a dump of its bytes.
[[maybe_unused]] void PrintTo(const core_count_case &c, std::ostream *os) { *os << c.label; }

class CoreCount : public SnapshotOfRecords, public ::testing::WithParamInterface<core_count_case> {};

TEST_P(CoreCount, IsWrittenAsStoredWithAtMost128Cores) {
    const core_count_case &c = GetParam();
    // Row i gets 1000 + i, so a skipped, repeated or swapped row is noticed, also in rows beyond
    // the two cores the host has.
    for (uint32_t i = 0; i < CORVANE_MAX_CORES; i++) g_cpu_info.cores[i].frequency_mhz = 1000 + i;
    g_cpu_info.core_count = c.stored;
    const std::string text = corvane_get_snapshot_json();
    const doc_ptr doc = parse(text.c_str());
    ASSERT_TRUE(doc) << text;
    yyjson_val *cpu = member(yyjson_doc_get_root(doc.get()), "cpu");
    // The number is not cut to the size of the array: with 129 stored, the document says 129 and
    // holds 128 elements.
    EXPECT_EQ(yyjson_get_uint(member(cpu, "core_count")), c.stored);
    yyjson_val *cores = member(cpu, "cores");
    ASSERT_EQ(yyjson_arr_size(cores), c.elements);
    for (size_t i = 0; i < c.elements; i++) {
        EXPECT_EQ(yyjson_get_uint(member(yyjson_arr_get(cores, i), "core")), i);
        EXPECT_EQ(yyjson_get_uint(member(yyjson_arr_get(cores, i), "frequency_mhz")), 1000 + i);
    }
    // For zero the checks above would also pass if the members were missing, because yyjson then
    // answers 0. The text itself tells the two apart.
    if (c.elements == 0) {
        EXPECT_NE(text.find(R"("core_count":0,)"), std::string::npos) << text;
        EXPECT_NE(text.find(R"("cores":[]})"), std::string::npos) << text;
    }
}

// 128 and 129 lie on either side of the limit. UINT32_MAX would turn into -1 in a signed
// comparison and yield an empty array in place of 128 elements.
INSTANTIATE_TEST_SUITE_P(
    Snapshot, CoreCount,
    ::testing::Values(core_count_case{"none", 0, 0}, core_count_case{"one_of_two_rows", 1, 1},
                      core_count_case{"full_table", 128, 128}, core_count_case{"one_above", 129, 128},
                      core_count_case{"far_above", 4096, 128},
                      core_count_case{"largest", UINT32_MAX, 128}),
    case_label<core_count_case>);

TEST_F(SnapshotOfRecords, StaleRowsBeyondTheCountsAreNotWritten) {
    const char *names[] = {"/", "/boot", "/srv", "/old-a", "/old-b"};
    // Five rows are filled and three are counted, so /old-a and /old-b lie directly behind the
    // last valid row.
    for (int i = 0; i < 5; i++) snprintf(g_disks[i].name, sizeof g_disks[i].name, "%s", names[i]);
    g_disk_count = 3;
    // g_net_count stays at 2, which makes this third row a stale one.
    snprintf(g_nets[2].name, sizeof g_nets[2].name, "wlan0");
    g_cpu_info.cores[1].usage_percent = 99.0;
    // Core 1 was sampled in SetUp and changed just above, yet it must drop out of the array once
    // the count is 1.
    g_cpu_info.core_count = 1;

    const doc_ptr doc = snapshot();
    ASSERT_TRUE(doc);
    yyjson_val *disks = root_member(doc, "disks");
    ASSERT_EQ(yyjson_arr_size(disks), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(name_of(yyjson_arr_get(disks, i)), names[i]);
    yyjson_val *network = root_member(doc, "network");
    ASSERT_EQ(yyjson_arr_size(network), 2u);
    EXPECT_EQ(name_of(yyjson_arr_get(network, 0)), "lo");
    EXPECT_EQ(name_of(yyjson_arr_get(network, 1)), "eth0");
    EXPECT_EQ(yyjson_arr_size(member(root_member(doc, "cpu"), "cores")), 1u);
}

struct escape_case {
    const char *label;
    const char *name;
    const char *written;  // the JSON string as it stands in the text
};
[[maybe_unused]] void PrintTo(const escape_case &c, std::ostream *os) { *os << c.label; }

class NameEscaping : public SnapshotOfRecords, public ::testing::WithParamInterface<escape_case> {};

TEST_P(NameEscaping, IsTheWritersDefault) {
    const escape_case &c = GetParam();
    // The name goes through %s and is not the format itself, so its characters reach the record
    // unchanged.
    snprintf(g_disks[1].name, sizeof g_disks[1].name, "%s", c.name);
    snprintf(g_nets[1].name, sizeof g_nets[1].name, "%s", c.name);
    const std::string text = corvane_get_snapshot_json();
    // The comma leads to the key that comes next, and that key tells the tables apart: total_bytes
    // follows the name of a disk, bytes_recv_sec that of an interface. A name escaped correctly in
    // only one table is thus caught.
    const std::string written = std::string("\"name\":") + c.written + ",";
    EXPECT_NE(text.find(written + "\"total_bytes\""), std::string::npos) << text;
    EXPECT_NE(text.find(written + "\"bytes_recv_sec\""), std::string::npos) << text;

    const doc_ptr doc = parse(text.c_str());
    ASSERT_TRUE(doc) << text;
    // Parsing undoes the escapes, so here the original name is expected and not its written form.
    EXPECT_EQ(name_of(yyjson_arr_get(member(yyjson_doc_get_root(doc.get()), "disks"), 1)), c.name);
    EXPECT_EQ(name_of(yyjson_arr_get(member(yyjson_doc_get_root(doc.get()), "network"), 1)), c.name);
}

// The third column is in raw literals, so it reads as the text does: the name of two characters, a
// quotation mark and a backslash, is written as six, two for each plus the enclosing pair.
// slash_kept is there because JSON would also allow \/.
INSTANTIATE_TEST_SUITE_P(
    Snapshot, NameEscaping,
    ::testing::Values(escape_case{"quotation_mark", "/mnt/say \"cheese\"", R"("/mnt/say \"cheese\"")"},
                      escape_case{"backslash", "/mnt/C:\\share", R"("/mnt/C:\\share")"},
                      escape_case{"both_at_the_ends", "\"\\", R"("\"\\")"},
                      escape_case{"tab_and_line_feed", "/mnt/a\tb\nc", R"("/mnt/a\tb\nc")"},
                      escape_case{"slash_kept", "/srv/nfs/export", R"("/srv/nfs/export")"}),
    case_label<escape_case>);

struct non_finite_case {
    const char *label;
    // A lambda without captures converts to this pointer. It runs in the test body, after SetUp
    // has sampled, so the bad value is not overwritten before the snapshot.
    void (*poison)();
};
[[maybe_unused]] void PrintTo(const non_finite_case &c, std::ostream *os) { *os << c.label; }

class NonFiniteReal : public SnapshotOfRecords,
                      public ::testing::WithParamInterface<non_finite_case> {};

TEST_P(NonFiniteReal, FailsTheCallAndKeepsTheEarlierText) {
    // The pointer is kept on purpose beside the copy below: the pointer shows whether the
    // library's own buffer survives, the copy what it should contain.
    const char *earlier = corvane_get_snapshot_json();
    ASSERT_STRNE(earlier, "{}");
    const std::string earlier_text = earlier;

    GetParam().poison();
    const char *failed = corvane_get_snapshot_json();
    // JSON has no number for NaN or infinity, and the writer refuses the whole document instead of
    // leaving out one member.
    EXPECT_STREQ(failed, "{}");
    EXPECT_STREQ(corvane_last_error(), k_serialize_failure);
    EXPECT_STREQ(earlier, earlier_text.c_str());  // still held, unchanged
    // A second failure in a row must not release or overwrite the earlier text either.
    EXPECT_STREQ(corvane_get_snapshot_json(), "{}");
    EXPECT_STREQ(earlier, earlier_text.c_str());

    // Finite again: the next call succeeds and releases the earlier text.
    g_cpu_info.total_usage_percent = 0;
    // Each field that some case poisons is reset in every case, so the test need not know which
    // one was hit. A new case with another field needs its reset in this list, or the next call
    // fails again.
    g_cpu_info.cores[1].usage_percent = 0;
    g_cpu_info.cores[0].dpc_seconds = 0;
    g_mem_info.memory_load_percent = 0;
    g_disks[1].queue_length = 0;
    const char *next = corvane_get_snapshot_json();
    EXPECT_STRNE(next, "{}");
    EXPECT_STREQ(corvane_last_error(), k_serialize_failure);  // a success does not clear it
    expect_released(earlier);
}

// The cases reach different objects of the document: the cpu summary, two different cores, the
// memory and a disk. They cover NaN as well as infinity of both signs.
INSTANTIATE_TEST_SUITE_P(
    Snapshot, NonFiniteReal,
    ::testing::Values(
        non_finite_case{"total_usage_nan", [] { g_cpu_info.total_usage_percent = std::nan(""); }},
        non_finite_case{"core_usage_infinite", [] { g_cpu_info.cores[1].usage_percent = INFINITY; }},
        non_finite_case{"core_dpc_nan", [] { g_cpu_info.cores[0].dpc_seconds = -std::nan(""); }},
        non_finite_case{"memory_load_minus_infinite",
                        [] { g_mem_info.memory_load_percent = -INFINITY; }},
        non_finite_case{"queue_length_nan", [] { g_disks[1].queue_length = std::nan(""); }}),
    case_label<non_finite_case>);

TEST_F(SnapshotOfRecords, WholeRealsKeepTheirFraction) {
    // The assigned whole numbers are stored as reals. The brace in the expected fragments also
    // shows that queue_length and memory_load_percent close their objects.
    g_disks[0].queue_length = 0;
    g_disks[1].queue_length = 2;
    g_cpu_info.total_usage_percent = 100;
    g_mem_info.memory_load_percent = 0.5;
    const std::string text = corvane_get_snapshot_json();
    EXPECT_NE(text.find(fragment("queue_length", "0.0}")), std::string::npos) << text;
    EXPECT_NE(text.find(fragment("queue_length", "2.0}")), std::string::npos) << text;
    EXPECT_NE(text.find(fragment("total_usage_percent", "100.0,")), std::string::npos) << text;
    EXPECT_NE(text.find(fragment("memory_load_percent", "0.5}")), std::string::npos) << text;
}

TEST_F(SnapshotOfRecords, IsUpIsASignedNumber) {
    g_nets[0].is_up = 0;
    g_nets[1].is_up = 1;
    std::string text = corvane_get_snapshot_json();
    EXPECT_NE(text.find(fragment("is_up", "0}")), std::string::npos) << text;
    EXPECT_NE(text.find(fragment("is_up", "1}")), std::string::npos) << text;
    // No key and no name on this host contains either word, so a hit could only be a JSON boolean.
    EXPECT_EQ(text.find("true"), std::string::npos);
    EXPECT_EQ(text.find("false"), std::string::npos);

    g_nets[1].is_up = -1;  // only a loading program can store this
    text = corvane_get_snapshot_json();
    EXPECT_NE(text.find(fragment("is_up", "-1}")), std::string::npos) << text;
    const doc_ptr doc = parse(text.c_str());
    ASSERT_TRUE(doc);
    yyjson_val *eth0 = yyjson_arr_get(member(yyjson_doc_get_root(doc.get()), "network"), 1);
    EXPECT_EQ(yyjson_get_sint(member(eth0, "is_up")), -1);
}

// Names that are not valid UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) are written with each byte that does not begin a
// valid sequence replaced by U+FFFD; valid names are written as they are.
struct name_case {
    const char *label;
    const char *raw;
    // Given without quotation marks. It equals raw for the valid names; otherwise each replaced
    // byte takes three bytes here.
    const char *written;
};
[[maybe_unused]] void PrintTo(const name_case &c, std::ostream *os) { *os << c.label; }

// Several cases are neighbours across a limit: ED 9F BF is the last character before the
// surrogates and ED A0 80 the first surrogate, F0 8F BF BF is overlong and F0 90 80 80 is not, and
// F4 8F BF BF is U+10FFFF while F4 90 80 80 is past it.
class NameBytes : public SnapshotOfRecords, public ::testing::WithParamInterface<name_case> {};

// Replacement goes by byte, not by broken sequence. In truncated_at_end the bytes E6 97 lack a
// third one: E6 is replaced, then 97 is looked at afresh, begins nothing and is replaced too,
// which gives two marks where a decoder that replaces the whole fragment would give one. In
// lead_then_valid_char the first E6 is replaced alone and the following E6 97 A5 survives as one
// character.
TEST_P(NameBytes, AreWrittenAsValidUtf8) {
    const name_case &c = GetParam();
    // The first disk and the second interface are changed, so that /boot and lo remain as
    // neighbours and show that one bad name leaves the other rows alone.
    snprintf(g_disks[0].name, sizeof g_disks[0].name, "%s", c.raw);
    snprintf(g_nets[1].name, sizeof g_nets[1].name, "%s", c.raw);
    const char *text = corvane_get_snapshot_json();
    ASSERT_STRNE(text, "{}") << corvane_last_error();
    EXPECT_STREQ(corvane_last_error(), "");
    // No case contains a character that JSON escapes, so the expected bytes can be searched for in
    // the text directly.
    const std::string written = std::string("\"name\":\"") + c.written + "\"";
    EXPECT_NE(std::string(text).find(written), std::string::npos) << text;

    const doc_ptr doc = parse(text);
    ASSERT_TRUE(doc) << text;
    yyjson_val *disks = root_member(doc, "disks");
    yyjson_val *network = root_member(doc, "network");
    ASSERT_EQ(yyjson_arr_size(disks), 2u);
    ASSERT_EQ(yyjson_arr_size(network), 2u);
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 0)), c.written);
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 1)), "/boot");
    EXPECT_EQ(name_of(yyjson_arr_get(network, 0)), "lo");
    EXPECT_EQ(name_of(yyjson_arr_get(network, 1)), c.written);
    EXPECT_EQ(yyjson_arr_size(member(root_member(doc, "cpu"), "cores")), 2u);
    // The records keep the bytes as the kernel gave them.
    EXPECT_STREQ(g_disks[0].name, c.raw);
    EXPECT_STREQ(g_nets[1].name, c.raw);
}

// Literals are split where a hex escape is followed by a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Snapshot, NameBytes,
    ::testing::Values(
        name_case{"latin1_e_acute", "/mnt/caf\xe9", "/mnt/caf" REPLACEMENT},
        name_case{"latin1_inside", "/srv/caf\xe9" "/x", "/srv/caf" REPLACEMENT "/x"},
        name_case{"overlong_slash", "/mnt/\xc0\xaf", "/mnt/" REPLACEMENT REPLACEMENT},
        name_case{"overlong_c1_lead", "/mnt/\xc1\xbf", "/mnt/" REPLACEMENT REPLACEMENT},
        name_case{"overlong_three_bytes", "/mnt/\xe0\x80\xaf",
                  "/mnt/" REPLACEMENT REPLACEMENT REPLACEMENT},
        name_case{"overlong_four_bytes", "/mnt/\xf0\x8f\xbf\xbf",
                  "/mnt/" REPLACEMENT REPLACEMENT REPLACEMENT REPLACEMENT},
        name_case{"surrogate_high", "/mnt/\xed\xa0\x80", "/mnt/" REPLACEMENT REPLACEMENT REPLACEMENT},
        name_case{"surrogate_low", "/mnt/\xed\xbf\xbf", "/mnt/" REPLACEMENT REPLACEMENT REPLACEMENT},
        name_case{"above_10ffff", "/mnt/\xf4\x90\x80\x80",
                  "/mnt/" REPLACEMENT REPLACEMENT REPLACEMENT REPLACEMENT},
        name_case{"lead_f5", "/mnt/\xf5\x80\x80\x80",
                  "/mnt/" REPLACEMENT REPLACEMENT REPLACEMENT REPLACEMENT},
        name_case{"byte_ff", "\xff" "eth", REPLACEMENT "eth"},
        name_case{"lone_continuation", "eth\x80" "0", "eth" REPLACEMENT "0"},
        name_case{"truncated_at_end", "/mnt/\xe6\x97", "/mnt/" REPLACEMENT REPLACEMENT},
        name_case{"truncated_before_ascii", "/mnt/\xe6\x97" "x", "/mnt/" REPLACEMENT REPLACEMENT "x"},
        name_case{"truncated_four_bytes", "/mnt/\xf0\x9f\x92", "/mnt/" REPLACEMENT REPLACEMENT REPLACEMENT},
        name_case{"lead_then_valid_char", "/mnt/\xe6" "\xe6\x97\xa5", "/mnt/" REPLACEMENT "\xe6\x97\xa5"},
        name_case{"valid_accented", "/mnt/donn\xc3\xa9" "es", "/mnt/donn\xc3\xa9" "es"},
        name_case{"valid_cjk", "/mnt/\xe6\x97\xa5\xe6\x9c\xac", "/mnt/\xe6\x97\xa5\xe6\x9c\xac"},
        name_case{"valid_four_bytes", "/mnt/\xf0\x9f\x92\xbe", "/mnt/\xf0\x9f\x92\xbe"},
        name_case{"valid_u0080", "/mnt/\xc2\x80", "/mnt/\xc2\x80"},
        name_case{"valid_u0800", "/mnt/\xe0\xa0\x80", "/mnt/\xe0\xa0\x80"},
        name_case{"valid_ud7ff", "/mnt/\xed\x9f\xbf", "/mnt/\xed\x9f\xbf"},
        name_case{"valid_ue000", "/mnt/\xee\x80\x80", "/mnt/\xee\x80\x80"},
        name_case{"valid_u10000", "/mnt/\xf0\x90\x80\x80", "/mnt/\xf0\x90\x80\x80"},
        name_case{"valid_u10ffff", "/mnt/\xf4\x8f\xbf\xbf", "/mnt/\xf4\x8f\xbf\xbf"}),
    case_label<name_case>);

// Counts as a loading program may write them into the exported globals.
struct count_case {
    const char *label;
    int disk_count;
    int net_count;
    // The counts held within 0 and 64: -1 gives 0 elements, 65 gives 64.
    size_t disks;
    size_t interfaces;
};
[[maybe_unused]] void PrintTo(const count_case &c, std::ostream *os) { *os << c.label; }

class WrittenCounts : public SnapshotOfRecords, public ::testing::WithParamInterface<count_case> {};

TEST_P(WrittenCounts, AreBoundedByTheTables) {
    const count_case &c = GetParam();
    // Every row gets its own name, counted or not, so a full array can be checked element by
    // element.
    for (int i = 0; i < CORVANE_MAX_DISKS; i++)
        snprintf(g_disks[i].name, sizeof g_disks[i].name, "/mnt/d%d", i);
    for (int i = 0; i < CORVANE_MAX_NETS; i++)
        snprintf(g_nets[i].name, sizeof g_nets[i].name, "eth%d", i);
    g_disk_count = c.disk_count;
    g_net_count = c.net_count;

    const doc_ptr doc = snapshot();
    ASSERT_TRUE(doc);
    yyjson_val *disks = root_member(doc, "disks");
    yyjson_val *network = root_member(doc, "network");
    ASSERT_EQ(yyjson_arr_size(disks), c.disks);
    ASSERT_EQ(yyjson_arr_size(network), c.interfaces);
    for (size_t i = 0; i < c.disks; i++)
        EXPECT_EQ(name_of(yyjson_arr_get(disks, i)), "/mnt/d" + std::to_string(i));
    for (size_t i = 0; i < c.interfaces; i++)
        EXPECT_EQ(name_of(yyjson_arr_get(network, i)), "eth" + std::to_string(i));
}

// A negative count must be caught while it is still signed: converted to size_t, -1 is huge and
// would be cut to 64 instead of 0. The mixed case has different counts for the two tables, so a
// limit applied to the wrong one shows.
INSTANTIATE_TEST_SUITE_P(
    Snapshot, WrittenCounts,
    ::testing::Values(count_case{"minus_one", -1, -1, 0, 0},
                      count_case{"most_negative", INT_MIN, INT_MIN, 0, 0},
                      count_case{"full_tables", 64, 64, 64, 64},
                      count_case{"one_above", 65, 65, 64, 64},
                      count_case{"largest", INT_MAX, INT_MAX, 64, 64},
                      count_case{"mixed", -5, 1000, 0, 64}),
    case_label<count_case>);

// A name that fills its whole array has no NUL: it ends at the array's end,
// not at the first zero byte of the fields after it (made non-zero here).
TEST_F(SnapshotOfRecords, NamesWithoutNulEndAtTheirArray) {
    // All rows are filled, so the name of one row is followed by non-zero bytes whichever row is
    // read.
    for (int i = 0; i < CORVANE_MAX_DISKS; i++) {
        memset(g_disks[i].name, 'd', sizeof g_disks[i].name);
        g_disks[i].total_bytes = 0x4141414141414141u;  // "AAAAAAAA"
    }
    for (int i = 0; i < CORVANE_MAX_NETS; i++) {
        memset(g_nets[i].name, 'n', sizeof g_nets[i].name);
        g_nets[i].bytes_recv_sec = 0x4242424242424242u;
    }
    // Row 1: a lead byte last, followed by what would read as its
    // continuation bytes (0x97 0xA5 in memory) if the name ran on.
    g_disks[1].name[63] = '\xe6';
    // A little-endian machine stores the low bytes first, so a name that ran on would read E6 97
    // A5, one valid character, and no replacement would appear. The expected result is 63 letters
    // and one replacement.
    g_disks[1].total_bytes = 0x414141414141A597u;
    // The last rows: nothing but bytes that need replacing.
    memset(g_disks[63].name, 0xe9, sizeof g_disks[63].name);
    // The largest growth for a name: each byte becomes three, so 128 bytes turn into 384, and a
    // disk name of 64 into 192. This has to come after the loops, which would overwrite it.
    memset(g_nets[63].name, 0xe9, sizeof g_nets[63].name);
    g_disk_count = CORVANE_MAX_DISKS;
    g_net_count = CORVANE_MAX_NETS;

    const doc_ptr doc = snapshot();
    ASSERT_TRUE(doc);
    yyjson_val *disks = root_member(doc, "disks");
    yyjson_val *network = root_member(doc, "network");
    ASSERT_EQ(yyjson_arr_size(disks), 64u);
    ASSERT_EQ(yyjson_arr_size(network), 64u);
    // Built by appending, because the repeating string constructor takes a single char and the
    // replacement has three.
    std::string replaced64, replaced128;
    for (int i = 0; i < 64; i++) replaced64 += REPLACEMENT;
    for (int i = 0; i < 128; i++) replaced128 += REPLACEMENT;
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 0)), std::string(64, 'd'));
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 1)), std::string(63, 'd') + REPLACEMENT);
    // The row before the replaced one must be untouched, here and in the interface table.
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 62)), std::string(64, 'd'));
    EXPECT_EQ(name_of(yyjson_arr_get(disks, 63)), replaced64);
    EXPECT_EQ(name_of(yyjson_arr_get(network, 0)), std::string(128, 'n'));
    EXPECT_EQ(name_of(yyjson_arr_get(network, 62)), std::string(128, 'n'));
    EXPECT_EQ(name_of(yyjson_arr_get(network, 63)), replaced128);
}

}  // namespace
