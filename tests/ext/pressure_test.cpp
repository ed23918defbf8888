// The pressure family: the parser on texts, the family over kernels with
// and without each file and line, files that answer EOPNOTSUPP (pressure
// built in but off), damaged files, and the real host against its files.
#include "ext/pressure.h"
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Files whose reads answer EOPNOTSUPP, as a kernel booted with psi=0 does:
// this program's read(2) refuses them by device and inode.
struct refused_file {
    // The device and inode together name a file whatever path or descriptor reaches it. read(2)
    // has only a descriptor to go by, so this pair is what the two sides can compare.
    dev_t dev;
    ino_t ino;
};
// Room for eight; the first g_refused_count entries are in use. The largest list in these tests
// has four paths, and a longer one must still fit here.
refused_file g_refused[8];
size_t g_refused_count = 0;

// Runs on each read that reaches the replacement below, so it returns before the fstat when
// nothing is refused. A descriptor that fstat rejects counts as not refused, and the real system
// call then reports its error.
bool refused(int fd) {
    if (g_refused_count == 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    for (size_t i = 0; i < g_refused_count; i++)
        if (g_refused[i].dev == st.st_dev && g_refused[i].ino == st.st_ino) return true;
    return false;
}

// Refuses reads of the files while it lives.
class eopnotsupp_reads {
public:
    // The files must exist by now, because their identity is taken here. A file removed and
    // created again afterwards may get another inode and would then be read normally.
    explicit eopnotsupp_reads(const std::vector<std::string> &paths) {
        for (const auto &path : paths) {
            struct stat st;
            EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
            g_refused[g_refused_count++] = {st.st_dev, st.st_ino};
        }
    }
    // Empties the whole table, not just this object's entries, so two of these objects must not
    // live at the same time.
    ~eopnotsupp_reads() { g_refused_count = 0; }
    // A copy's destructor would empty the table while the original still lives, and the reads
    // would work again in the middle of a test.
    eopnotsupp_reads(const eopnotsupp_reads &) = delete;
    eopnotsupp_reads &operator=(const eopnotsupp_reads &) = delete;
};

}  // namespace

// Defined in the program itself, this is linked in place of the C library's read. It must stay
// outside the unnamed namespace and keep C linkage, or calls to read would not bind to it.
extern "C" ssize_t read(int fd, void *buf, size_t count) {
    if (refused(fd)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // The raw system call, since calling read here would recurse. syscall also returns -1 and sets
    // errno on failure, so callers see no difference.
    return syscall(SYS_read, fd, buf, count);
}

// With _FORTIFY_SOURCE, glibc's headers may turn a read into this call. Without this definition
// such reads would pass by the refusal. The last argument, the size of the buffer, is not checked.
extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t) { return read(fd, buf, count); }

namespace {

using corvane::ext::parse_pressure;
using corvane::test::fixture_tree;
using corvane::test::open_ext;

constexpr uint64_t k_some = CORVANE_EXT_PRESSURE_SOME;
constexpr uint64_t k_full = CORVANE_EXT_PRESSURE_FULL;

TEST(ParsePressure, Lines) {
    struct case_ {
        const char *text;
        uint64_t present;
        // The averages are as in the text, the totals in seconds: total=17345678 microseconds
        // becomes 17.345678. A line that is absent or rejected leaves its fields at zero.
        double some_avg10, some_total, full_avg300, full_total;
    } cases[] = {
        {"some avg10=1.53 avg60=0.87 avg300=0.32 total=17345678\nfull avg10=0.20 avg60=0.10 avg300=0.05 total=2345678\n",
         k_some | k_full, 1.53, 17.345678, 0.05, 2.345678},
        {"some avg10=1.53 avg60=0.87 avg300=0.32 total=17345678\n", k_some, 1.53, 17.345678, 0, 0},
        {"full avg10=0.05 avg60=0.01 avg300=0.00 total=444444\n", k_full, 0, 0, 0, 0.444444},
        {"some avg10=100.00 avg60=100.00 avg300=100.00 total=18446744073709551615\n", k_some, 100, 18446744073709.551615,
         0, 0},
        // a line short of a field, fields out of order, a negative, another word
        {"some avg10=1.00 avg60=1.00 total=5\nfull avg60=1 avg10=1 avg300=1 total=1\n", 0, 0, 0, 0, 0},
        {"some avg10=-1.00 avg60=1.00 avg300=1.00 total=5\n", 0, 0, 0, 0, 0},
        {"most avg10=1.00 avg60=1.00 avg300=1.00 total=5\n", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        corvane_ext_pressure p;
        // Doubles made of 0xFF bytes are NaN, which equals nothing, so a field that the parser
        // leaves unset fails the comparisons below.
        memset(&p, 0xFF, sizeof p);
        // One good line is enough for true; the result is false exactly when no bit is set.
        EXPECT_EQ(parse_pressure(c.text, p), c.present != 0) << c.text;
        EXPECT_EQ(p.present, c.present) << c.text;
        EXPECT_EQ(p.some_avg10, c.some_avg10) << c.text;
        // Totals are scaled from microseconds, so a few units in the last place are allowed,
        // whereas the averages above must match exactly.
        EXPECT_DOUBLE_EQ(p.some_total, c.some_total) << c.text;
        EXPECT_EQ(p.full_avg300, c.full_avg300) << c.text;
        EXPECT_DOUBLE_EQ(p.full_total, c.full_total) << c.text;
    }
}

// Element i is resource number i. A resource without a file still answers 0 here, with no bits
// present, so callers must look at present and not at the return value.
std::vector<corvane_ext_pressure> resources_of(corvane_ext *handle) {
    std::vector<corvane_ext_pressure> all(4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(corvane_ext_get_pressure(handle, i, &all[i], sizeof all[i]),
                  0);
    return all;
}

// Each kernel's files: a missing file (irq before 6.1) or line (cpu's full
// before 5.13) is not there, never zeros.
TEST(PressureFamily, KernelsWithAndWithoutEachFileAndLine) {
    struct case_ {
        const char *fixture;
        // Indexed by resource number: cpu, memory, io, irq. The irq file has a full line and no
        // some line, hence k_full alone.
        uint64_t present[4];
    } cases[] = {
        {"ext-pressure-kernel-6.1", {k_some | k_full, k_some | k_full, k_some | k_full, k_full}},
        {"ext-pressure-without-irq", {k_some | k_full, k_some | k_full, k_some | k_full, 0}},
        {"ext-pressure-without-full", {k_some, k_some | k_full, k_some | k_full, 0}},
    };
    for (const auto &c : cases) {
        const fixture_tree tree(c.fixture);
        auto handle = open_ext(tree.root(), CORVANE_EXT_PRESSURE);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        // A missing irq file or full line does not lower the status of the family; it shows in the
        // present bits alone.
        ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PRESSURE), CORVANE_EXT_READ) << c.fixture;
        const auto all = resources_of(handle.get());
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(all[i].present, c.present[i]) << c.fixture << " resource " << i;
            if ((all[i].present & k_full) == 0) {
                EXPECT_EQ(all[i].full_total, 0.0);
            }
        }
        // These three values are checked for each fixture, so all the trees must carry the same io
        // and cpu numbers. The total corresponds to 123456789012 microseconds.
        EXPECT_DOUBLE_EQ(all[CORVANE_EXT_PRESSURE_IO].some_total, 123456.789012) << c.fixture;
        EXPECT_EQ(all[CORVANE_EXT_PRESSURE_IO].full_avg10, 10.0) << c.fixture;
        EXPECT_EQ(all[CORVANE_EXT_PRESSURE_CPU].some_avg60, 0.87) << c.fixture;
    }
}

TEST(PressureFamily, NoPressureFolderIsUnsupported) {
    const fixture_tree tree("ext-pressure-absent");
    auto handle = open_ext(tree.root(), CORVANE_EXT_PRESSURE);
    ASSERT_TRUE(handle);
    // The sample itself succeeds; that the family is missing is told by its status and error text.
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PRESSURE), CORVANE_EXT_UNSUPPORTED);
    EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_PRESSURE)),
              tree.root() + "/proc/pressure: no pressure stall information in this kernel");
    corvane_ext_pressure p{};
    // With the whole family unsupported the getter fails, unlike for a single absent resource,
    // which gives 0 and an empty present.
    EXPECT_EQ(corvane_ext_get_pressure(handle.get(), CORVANE_EXT_PRESSURE_CPU, &p, sizeof p), -ENODATA);
}

// psi=0: every file answers EOPNOTSUPP, so the family is unsupported; one
// file alone that does so is a resource not available, the others read.
TEST(PressureFamily, EopnotsuppIsNotAvailable) {
    {
        const fixture_tree tree("ext-pressure-kernel-6.1");
        // Declared after the tree, which must exist for the stat calls, and so destroyed before
        // it. The enclosing block ends this refusal before the next one begins.
        const eopnotsupp_reads off({tree.path("proc/pressure/cpu"), tree.path("proc/pressure/memory"),
                                    tree.path("proc/pressure/io"), tree.path("proc/pressure/irq")});
        auto handle = open_ext(tree.root(), CORVANE_EXT_PRESSURE);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PRESSURE), CORVANE_EXT_UNSUPPORTED);
        // All four files refuse, but the message names cpu, the first resource.
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_PRESSURE)),
                  tree.root() + "/proc/pressure/cpu: pressure stall information is off (psi=0)");
    }
    {
        const fixture_tree tree("ext-pressure-kernel-6.1");
        const eopnotsupp_reads off({tree.path("proc/pressure/memory")});
        auto handle = open_ext(tree.root(), CORVANE_EXT_PRESSURE);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PRESSURE), CORVANE_EXT_READ);
        const auto all = resources_of(handle.get());
        EXPECT_EQ(all[CORVANE_EXT_PRESSURE_MEMORY].present, 0u);
        EXPECT_EQ(all[CORVANE_EXT_PRESSURE_MEMORY].some_total, 0.0);
        EXPECT_EQ(all[CORVANE_EXT_PRESSURE_CPU].present, k_some | k_full);
    }
}

TEST(PressureFamily, DamagedFilesAreUnreadable) {
    struct case_ {
        const char *what;
        void (*damage)(const fixture_tree &);
        // The file is relative to /proc/, and the expected error is built from it and the reason.
        const char *file, *reason;
    } cases[] = {
        {"a directory", [](const fixture_tree &t) { t.remove("proc/pressure/io"); t.mkdir("proc/pressure/io"); },
         "pressure/io", strerror(EISDIR)},
        {"empty", [](const fixture_tree &t) { t.write("proc/pressure/cpu", ""); }, "pressure/cpu",
         "no pressure line in it"},
        {"garbled", [](const fixture_tree &t) { t.write("proc/pressure/memory", "some 1 2 3 4\n"); },
         "pressure/memory", "no pressure line in it"},
        {"folder a file", [](const fixture_tree &t) { t.remove("proc/pressure"); t.write("proc/pressure", "x"); },
         "pressure/cpu", strerror(ENOTDIR)},
    };
    for (const auto &c : cases) {
        const fixture_tree tree("ext-pressure-kernel-6.1");
        auto handle = open_ext(tree.root(), CORVANE_EXT_PRESSURE);
        ASSERT_TRUE(handle);
        // Done after the handle is opened, so the sample has to meet the damage itself; a result
        // remembered from opening would fail here.
        c.damage(tree);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        // One damaged file among four makes the whole family unreadable, whereas an absent or
        // refused one leaves it read.
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PRESSURE), CORVANE_EXT_UNREADABLE)
            << c.what;
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_PRESSURE)),
                  tree.root() + "/proc/" + c.file + ": " + c.reason);
    }
}

TEST(PressureFamily, UnknownResourceIsAnError) {
    const fixture_tree tree("ext-pressure-kernel-6.1");
    auto handle = open_ext(tree.root(), CORVANE_EXT_PRESSURE);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    corvane_ext_pressure p;
    // Filled with ones so that present is zero below only if the failing call clears the caller's
    // struct.
    memset(&p, 0xFF, sizeof p);
    // 4 is the first number past irq, and -1 would slip through a check of the upper bound alone.
    for (const int unknown : {4, -1, 1000}) {
        EXPECT_EQ(corvane_ext_get_pressure(handle.get(), unknown, &p, sizeof p),
                  -EINVAL);
        EXPECT_EQ(p.present, 0u);
    }
}

// ------------------------------------------------------------- real host

struct pressure_text {
    // Index 0 is the some line and index 1 the full line, in both arrays.
    bool has[2] = {false, false};
    double total[2] = {0, 0};  // microseconds
};

pressure_text host_pressure(const char *resource) {
    pressure_text t;
    std::istringstream in(corvane::test::read_text(std::string("/proc/pressure/") + resource));
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Other lines give -1 and are passed over.
        const int kind = line.rfind("some ", 0) == 0 ? 0 : line.rfind("full ", 0) == 0 ? 1 : -1;
        if (kind < 0) continue;
        t.has[kind] = true;
        // The 6 is the length of "total=", so the conversion starts at the first digit.
        t.total[kind] = std::stod(line.substr(line.find("total=") + 6));
    }
    return t;
}

// The lines each file has are the bits present; totals lie between two
// reads around the sample.
TEST(PressureFamily, AgreesWithThisHost) {
    struct stat st;
    if (stat("/proc/pressure", &st) != 0) {
        // Even without the folder, the unsupported status is checked before the test is skipped.
        auto handle = open_ext("/", CORVANE_EXT_PRESSURE);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PRESSURE), CORVANE_EXT_UNSUPPORTED);
        GTEST_SKIP() << "this kernel has no /proc/pressure";
    }
    // The order must be that of the resource numbers, since i indexes both these names and the
    // sampled rows.
    const char *names[] = {"cpu", "memory", "io", "irq"};
    auto handle = open_ext("/", CORVANE_EXT_PRESSURE);
    ASSERT_TRUE(handle);
    pressure_text before[4], after[4];
    // Totals only grow, so a read on each side of the sample gives its lower and upper bound. The
    // order of these three steps is what makes the comparison hold.
    for (int i = 0; i < 4; i++) before[i] = host_pressure(names[i]);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    for (int i = 0; i < 4; i++) after[i] = host_pressure(names[i]);
    ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_PRESSURE), CORVANE_EXT_READ);
    const auto all = resources_of(handle.get());
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ((all[i].present & k_some) != 0, before[i].has[0]) << names[i];
        EXPECT_EQ((all[i].present & k_full) != 0, before[i].has[1]) << names[i];
        const double totals[] = {all[i].some_total, all[i].full_total};
        for (int k = 0; k < 2; k++) {
            if (!before[i].has[k]) continue;
            // Turning seconds back into microseconds may land just beside the whole number, such
            // as 17345677.999999996 for 17345678. Half a microsecond absorbs that, and an error of
            // a whole one still fails.
            EXPECT_GE(totals[k] * 1e6 + 0.5, before[i].total[k]) << names[i] << " " << k;
            EXPECT_LE(totals[k] * 1e6 - 0.5, after[i].total[k]) << names[i] << " " << k;
        }
    }
}

}  // namespace
