// The handle: options at the caller's size, errors as return values with a
// text, statuses before and after a sample, records copied at the caller's
// size, and handles that do not share anything.
#include "ext/family.h"
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::test::fixture_tree;
using corvane::test::open_ext;

// The tests drive one C interface through its usual order: open a handle on a root folder, take a
// sample, then ask for the family's status and copy out its record. Trees made from a fixture name
// carry known figures, 3.17 as the busy host's load1 and 96 as the idle host's tasks, while trees
// made without a name serve the failure cases. Refusals are checked as negative errno values, and
// a failed read shows up in the family's status while the sample itself still returns 0. The last
// test works one level lower and feeds reasons straight into a family_sample.
constexpr char k_busy_host[] = "ext-load-busy-host";
constexpr char k_idle_host[] = "ext-load-idle-host";

// Options at an arbitrary size, laid out in a buffer of that size.
int open_with_size(size_t size, const std::vector<unsigned char> &tail, corvane_ext **out) {
    // The extra sizeof(corvane_ext_options) keeps a whole struct's worth of zeroed memory behind
    // the pointer even when size is 0.
    std::vector<unsigned char> bytes(size + tail.size() + sizeof(corvane_ext_options), 0);
    corvane_ext_options options{};
    options.size = size;
    options.root = "/";
    options.families = CORVANE_EXT_LOAD;
    // Only the smaller of the two sizes is copied, so a cut-off field keeps zeros in its missing
    // bytes. With size 0 nothing is copied and the size field itself reads as zero.
    memcpy(bytes.data(), &options, size < sizeof options ? size : sizeof options);
    // The tail must hold at least size minus sizeof options bytes; the cases keep to this by
    // pairing + 16 with 16 bytes.
    if (size > sizeof options) memcpy(bytes.data() + sizeof options, tail.data(), size - sizeof options);
    return corvane_ext_open(reinterpret_cast<const corvane_ext_options *>(bytes.data()), out);
}

TEST(ExtOpen, OptionsOfEverySize) {
    // The smallest size that opens: it ends just after families. One byte less cuts into that
    // field and is refused.
    const size_t first = offsetof(corvane_ext_options, families) + sizeof(uint64_t);
    struct case_ {
        const char *what;
        size_t size;
        std::vector<unsigned char> tail;
        int rc;
    } cases[] = {
        {"no size", 0, {}, -EINVAL},
        {"short of the first layout", first - 1, {}, -EINVAL},
        {"the first layout", first, {}, 0},
        {"a later layout with its new options zero", sizeof(corvane_ext_options) + 16,
         std::vector<unsigned char>(16, 0), 0},
        {"a later layout asking for something new", sizeof(corvane_ext_options) + 16,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, -E2BIG},
    };
    for (const auto &c : cases) {
        // The variable's own address serves as a start value that is not null, so the null check
        // below fails if a refused open leaves the pointer untouched.
        corvane_ext *handle = reinterpret_cast<corvane_ext *>(&handle);  // must be reset
        EXPECT_EQ(open_with_size(c.size, c.tail, &handle), c.rc) << c.what;
        EXPECT_EQ(handle != nullptr, c.rc == 0) << c.what;
        // The choice goes by the expected code, not by the pointer: if a refused open left the
        // start value in place, closing it would hand over a stack address.
        corvane_ext_close(c.rc == 0 ? handle : nullptr);
    }
}

TEST(ExtOpen, RefusesWhatItCannotServe) {
    const fixture_tree tree;
    tree.write("a-file", "x");
    int rc = 0;
    EXPECT_FALSE(open_ext(tree.path("missing"), CORVANE_EXT_LOAD, &rc));
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_FALSE(open_ext(tree.path("a-file"), CORVANE_EXT_LOAD, &rc));
    EXPECT_EQ(rc, -ENOTDIR);
    const uint64_t unknown_bits = ~corvane_ext_known_families();
    // Negating a number keeps its lowest set bit and flips all those above, so the AND leaves that
    // one bit. With known families 0111, the unknown bits are ...11000 and the result is 1000.
    const uint64_t unknown = unknown_bits & (0 - unknown_bits);  // the lowest
    // CORVANE_EXT_LOAD alone opens elsewhere, so the refusal comes from the added bit.
    EXPECT_FALSE(open_ext(tree.root(), CORVANE_EXT_LOAD | unknown, &rc));
    EXPECT_EQ(rc, -EINVAL);
    corvane_ext *handle = nullptr;
    EXPECT_EQ(corvane_ext_open(nullptr, &handle), -EINVAL);
    corvane_ext_options options{};
    options.size = sizeof options;
    EXPECT_EQ(corvane_ext_open(&options, nullptr), -EINVAL);
}

// Each option set takes every bit this library knows of it and refuses the
// lowest one it does not (a caller built against a later header asking for
// what this library cannot do).
TEST(ExtOpen, EachOptionSetRefusesABitItDoesNotKnow) {
    const struct case_ {
        const char *set;
        // A pointer to member lets one loop set a different field of the options in each case.
        uint64_t corvane_ext_options::*field;
        uint64_t known;
    } cases[] = {
        {"cpu", &corvane_ext_options::cpu, CORVANE_EXT_CPU_READ_FREQUENCY | CORVANE_EXT_CPU_READ_CPUFREQ},
        {"host", &corvane_ext_options::host, CORVANE_EXT_HOST_SKIP_PROCESS_COUNT},
        {"processes", &corvane_ext_options::processes, CORVANE_EXT_PROCESSES_WITHOUT_STATM},
        {"memory", &corvane_ext_options::memory, CORVANE_EXT_MEMORY_SKIP_VMSTAT},
        {"net", &corvane_ext_options::net, CORVANE_EXT_NET_SKIP_LINKS},
        {"disks", &corvane_ext_options::disks, CORVANE_EXT_DISKS_SKIP_SYSFS},
    };
    const fixture_tree tree(k_busy_host);
    for (const case_ &c : cases) {
        // Built anew for each case, so that bits set for one field do not carry over to the next.
        corvane_ext_options options = corvane::test::ext_options(tree.root().c_str(), CORVANE_EXT_LOAD);
        options.*c.field = c.known;
        EXPECT_TRUE(open_ext(options)) << c.set;
        const uint64_t unknown_bits = ~c.known;
        // The known bits stay set. They were just accepted together, which leaves the one new bit
        // as the reason for the refusal.
        options.*c.field = c.known | (unknown_bits & (0 - unknown_bits));
        int rc = 0;
        EXPECT_FALSE(open_ext(options, &rc)) << c.set;
        EXPECT_EQ(rc, -EINVAL) << c.set;
    }
}

TEST(ExtOpen, KnownFamiliesIncludeLoad) {
    EXPECT_NE(corvane_ext_known_families() & CORVANE_EXT_LOAD, 0u);
}

TEST(ExtHandle, NothingBeforeTheFirstSample) {
    const fixture_tree tree(k_busy_host);
    auto handle = open_ext(tree.root(), CORVANE_EXT_LOAD);
    ASSERT_TRUE(handle);
    // Asking for a family at open is not enough: its status stays at not asked until a sample has
    // run.
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_LOAD), CORVANE_EXT_NOT_ASKED);
    EXPECT_STREQ(corvane_ext_error(handle.get()), "");
    corvane_ext_load load;
    // Filled with ones so that the zeros expected below can only come from the failed call, which
    // clears the record as well as returning an error.
    memset(&load, 0xFF, sizeof load);
    EXPECT_EQ(corvane_ext_get_load(handle.get(), &load, sizeof load), -ENODATA);
    EXPECT_EQ(load.present, 0u);
    EXPECT_EQ(load.load1, 0.0);
    EXPECT_NE(std::string(corvane_ext_error(handle.get())).find("load"), std::string::npos);
}

TEST(ExtHandle, AFamilyNotAskedForIsNotRead) {
    const fixture_tree tree(k_busy_host);
    // An empty family mask is valid: the handle opens and its sample succeeds without reading a
    // family.
    auto handle = open_ext(tree.root(), 0);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_LOAD), CORVANE_EXT_NOT_ASKED);
    EXPECT_STREQ(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_LOAD), "");
    corvane_ext_load load{};
    EXPECT_EQ(corvane_ext_get_load(handle.get(), &load, sizeof load), -ENODATA);
}

TEST(ExtHandle, NoHandleIsAnError) {
    corvane_ext_load load{};
    EXPECT_EQ(corvane_ext_sample(nullptr), -EINVAL);
    EXPECT_EQ(corvane_ext_get_load(nullptr, &load, sizeof load), -EINVAL);
    // A status has no room for an errno value, so a null handle answers like a family that was not
    // asked for.
    EXPECT_EQ(corvane_ext_family_status(nullptr, CORVANE_EXT_FAMILY_LOAD), CORVANE_EXT_NOT_ASKED);
    EXPECT_STREQ(corvane_ext_error(nullptr), "no handle");
    corvane_ext_close(nullptr);
}

TEST(ExtHandle, FamiliesBeyondTheLibraryAreNotAsked) {
    const fixture_tree tree(k_busy_host);
    auto handle = open_ext(tree.root(), CORVANE_EXT_LOAD);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const corvane_ext_family beyond = CORVANE_EXT_FAMILY_LAST_POSSIBLE;
    EXPECT_EQ(corvane_ext_family_status(handle.get(), beyond), CORVANE_EXT_NOT_ASKED);
    EXPECT_STREQ(corvane_ext_family_error(handle.get(), beyond), "");
}

// The record at the caller's size: a shorter struct gets its part and
// nothing past it, a longer one gets zeros after the library's part.
TEST(ExtHandle, RecordsCopiedAtTheCallersSize) {
    const fixture_tree tree(k_busy_host);
    auto handle = open_ext(tree.root(), CORVANE_EXT_LOAD);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    unsigned char bytes[sizeof(corvane_ext_load) + 32];

    // 0xA5 is neither zero nor a cleared byte, so any write past the requested size shows.
    memset(bytes, 0xA5, sizeof bytes);
    // Cutting at load5 keeps load1 whole and makes the first byte of load5 the first that must
    // stay untouched.
    const size_t shorter = offsetof(corvane_ext_load, load5);
    ASSERT_EQ(corvane_ext_get_load(handle.get(), reinterpret_cast<corvane_ext_load *>(bytes), shorter), 0);
    corvane_ext_load part{};
    // Copied into a real struct because the byte array has no alignment fit for reading a double
    // in place.
    memcpy(&part, bytes, shorter);
    EXPECT_EQ(part.load1, 3.17);
    for (size_t i = shorter; i < sizeof bytes; i++) ASSERT_EQ(bytes[i], 0xA5) << "byte " << i;

    // Filled again, so the 32 zeros checked after the struct must come from this call.
    memset(bytes, 0xA5, sizeof bytes);
    ASSERT_EQ(corvane_ext_get_load(handle.get(), reinterpret_cast<corvane_ext_load *>(bytes), sizeof bytes), 0);
    for (size_t i = sizeof(corvane_ext_load); i < sizeof bytes; i++) ASSERT_EQ(bytes[i], 0) << "byte " << i;

    // There is a lower limit: a record ending before load5 is served, but 4 bytes are refused.
    EXPECT_EQ(corvane_ext_get_load(handle.get(), reinterpret_cast<corvane_ext_load *>(bytes), 4), -EINVAL);
    EXPECT_EQ(corvane_ext_get_load(handle.get(), nullptr, sizeof(corvane_ext_load)), -EINVAL);
    EXPECT_NE(std::string(corvane_ext_error(handle.get())), "");
}

TEST(ExtHandle, RootWithTrailingSlashesNamesFilesOnce) {
    const fixture_tree tree;
    auto handle = open_ext(tree.root() + "//", CORVANE_EXT_LOAD);
    ASSERT_TRUE(handle);
    // A missing file does not fail the sample; it is reported through the family's status and text
    // below.
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_LOAD), CORVANE_EXT_UNREADABLE);
    EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_LOAD)),
              tree.root() + "/proc/loadavg: " + strerror(ENOENT));
}

// Two handles over two trees, sampled at once on two threads, each keep
// their own figures; closing one leaves the other as it was.
TEST(ExtHandle, HandlesShareNothing) {
    const fixture_tree busy(k_busy_host);
    const fixture_tree idle(k_idle_host);
    auto a = open_ext(busy.root(), CORVANE_EXT_LOAD);
    auto b = open_ext(idle.root(), CORVANE_EXT_LOAD);
    ASSERT_TRUE(a && b);
    // Each thread has its own handle and its own counter, so no lock is needed; the counters are
    // read only after both joins.
    auto run = [](corvane_ext *handle, double load1, int *mismatches) {
        for (int i = 0; i < 200; i++) {
            // Zeroed each round so a figure from the round before cannot pass. The idle host
            // expects 0.0, which this start value already equals, so there the return codes carry
            // the check.
            corvane_ext_load load{};
            if (corvane_ext_sample(handle) != 0 || corvane_ext_get_load(handle, &load, sizeof load) != 0 ||
                load.load1 != load1)
                (*mismatches)++;
        }
    };
    int a_wrong = 0;
    int b_wrong = 0;
    std::thread ta(run, a.get(), 3.17, &a_wrong);
    std::thread tb(run, b.get(), 0.0, &b_wrong);
    ta.join();
    tb.join();
    EXPECT_EQ(a_wrong, 0);
    EXPECT_EQ(b_wrong, 0);
    // No new sample follows, so the record read next is the one b kept from its last round.
    a.reset();
    corvane_ext_load load{};
    ASSERT_EQ(corvane_ext_get_load(b.get(), &load, sizeof load), 0);
    EXPECT_EQ(load.tasks, 96u);
}

// A family of several files reports one reason: the first, except that an
// unreadable file outranks one the kernel does not have.
TEST(FamilySample, WhichReasonStands) {
    struct step {
        bool unreadable;
        const char *rel;
    };
    struct case_ {
        std::vector<step> steps;
        corvane_ext_status status;
        const char *message;
    } cases[] = {
        {{}, CORVANE_EXT_READ, ""},
        {{{false, "proc/a"}, {false, "proc/b"}}, CORVANE_EXT_UNSUPPORTED, "/r/proc/a: why"},
        {{{false, "proc/a"}, {true, "proc/b"}}, CORVANE_EXT_UNREADABLE, "/r/proc/b: why"},
        {{{true, "proc/a"}, {true, "proc/b"}, {false, "proc/c"}}, CORVANE_EXT_UNREADABLE, "/r/proc/a: why"},
    };
    for (const auto &c : cases) {
        // No folder is opened: the reasons are handed in directly, and "/r" serves as the prefix
        // expected in the messages.
        const corvane::ext::kernel_files files(-1, "/r");
        corvane::ext::string_store strings;
        corvane::ext::family_result result;
        // The case without steps expects this status to remain.
        result.status = CORVANE_EXT_READ;
        corvane::ext::descriptor_budget kept;
        corvane::ext::family_sample sample(files, strings, result, kept);
        // In the third case proc/a is unsupported and sets the reason, then the unreadable proc/b
        // replaces it. In the fourth, proc/a is unreadable first, so neither the equal proc/b nor
        // the weaker proc/c changes it.
        for (const step &s : c.steps) {
            if (s.unreadable)
                sample.unreadable(s.rel, "why");
            else
                sample.unsupported(s.rel, "why");
        }
        EXPECT_EQ(result.status, c.status) << c.message;
        EXPECT_STREQ(result.message, c.message);
    }
}

}  // namespace
