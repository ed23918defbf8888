// Block devices, interfaces and the kernel's tables (/proc/stat, meminfo,
// vmstat, diskstats, net/dev, file-nr) read through descriptors kept
// between samples give what the plain path (every file opened by path)
// gives: over every fixture tree as it changes (kept there on any file
// system), within a small budget, on this host under a storm of signals,
// for real interfaces renamed, removed, recreated under an old name and
// moved to another network namespace, in a network namespace of the test's
// own (`unshare --net --mount`, with a sysfs of that namespace), and for
// /proc/net/dev kept while the reader enters another network namespace.
#include "ext/cgroup.h"
#include "ext/cpu.h"
#include "ext/disks.h"
#include "ext/handle.h"
#include "ext/host.h"
#include "ext/memory.h"
#include "ext/net.h"
#include "ext_support.h"
#include "fixture_tree.h"
#include "kernel/unique_fd.h"
#include "signal_storm.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::test::ext_handle;
using corvane::test::fixture_tree;
using corvane::test::open_kept;

constexpr uint64_t k_families = CORVANE_EXT_DISKS | CORVANE_EXT_NET;
// The families that read whole kernel tables, kept as lines.
constexpr uint64_t k_table_families = CORVANE_EXT_CPU | CORVANE_EXT_MEMORY | CORVANE_EXT_HOST | k_families;

std::string rows_text(corvane_ext *handle) {
    if (corvane_ext_sample(handle) != 0) return "sample failed";
    return corvane::test::records_text(handle);
}

bool net_dev_kept(corvane_ext *handle) {
    const auto *net = corvane::ext::read_family<corvane::ext::net_family>(handle, CORVANE_EXT_FAMILY_NET);
    return net != nullptr && net->dev_kept();
}

uint64_t kept_count(const ext_handle &handle) { return handle->kept.used(); }

using corvane::test::open_descriptors;

std::vector<std::string> entries_of(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Changes made to a tree between samples, as the kernel makes them: files
// rewritten in place, a device or interface gone from the kernel's table
// and its folder, then back with other figures.
void rewrite_attributes(const fixture_tree &tree) {
    for (const std::string &name : entries_of(tree.path("sys/class/block"))) {
        tree.write("sys/class/block/" + name + "/size", "777\n");
        if (std::filesystem::is_directory(tree.path("sys/class/block/" + name + "/slaves")))
            tree.mkdir("sys/class/block/" + name + "/slaves/added");
    }
    for (const std::string &name : entries_of(tree.path("sys/class/net"))) {
        tree.write("sys/class/net/" + name + "/mtu", "1234\n");
        tree.write("sys/class/net/" + name + "/operstate", "down\n");
    }
}

// The kernel's tables of a tree, as this test changes them.
constexpr const char *k_tables[] = {"proc/stat", "proc/meminfo", "proc/vmstat", "proc/sys/fs/file-nr",
                                    "proc/diskstats", "proc/net/dev"};

// Each table's text through change, written in place (as the kernel makes
// its record anew), or into a new file when replaced.
void change_tables(const fixture_tree &tree, std::string (*change)(const std::string &table, std::string text),
                   bool replaced = false) {
    for (const char *table : k_tables) {
        if (!std::filesystem::exists(tree.path(table))) continue;
        const std::string text = change(table, corvane::test::read_text(tree.path(table)));
        if (replaced) tree.remove(table);
        tree.write(table, text);
    }
}

// Every digit one up (9 to 0): other counters, other core numbers.
std::string digits_up(std::string text) {
    for (char &c : text)
        if (c >= '0' && c <= '9') c = c == '9' ? '0' : static_cast<char>(c + 1);
    return text;
}

void rewrite_records(const fixture_tree &tree) {
    change_tables(tree, [](const std::string &table, std::string text) {
        return table == "proc/diskstats" || table == "proc/net/dev" ? text : digits_up(text);
    });
}

// Lines no reader takes, enough for several reads of 4096 bytes, before
// the rows (after net/dev's two lines of headers); and gone again.
void grow_past_one_read(const fixture_tree &tree) {
    change_tables(tree, [](const std::string &table, std::string text) {
        if (table == "proc/sys/fs/file-nr") return text;
        std::string filler;
        for (int i = 0; i < 400; i++) filler += (table == "proc/meminfo" ? "Filler" : "filler") + std::to_string(i) +
                                                (table == "proc/meminfo" ? ": 1 kB\n" : " 1 2 3\n");
        size_t at = 0;
        if (table == "proc/net/dev")
            for (int header = 0; header < 2 && at != std::string::npos; header++) at = text.find('\n', at) + 1;
        return text.insert(at == std::string::npos ? text.size() : at, filler);
    });
}

void shrink_to_one_read(const fixture_tree &tree) {
    change_tables(tree, [](const std::string &, std::string text) {
        std::istringstream lines(text);
        std::string out;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("filler", 0) != 0 && line.rfind("Filler", 0) != 0) out += line + "\n";
        return out;
    });
}

bool has_namespace_link(const fixture_tree &tree) {
    return std::filesystem::is_symlink(tree.path("proc/self/ns/net"));
}

// The reader in another network namespace: its proc/self/ns/net another
// link, and proc/net/dev the table of that namespace (a new file, as
// another namespace's table is another object), with other counters.
void enter_another_network_namespace(const fixture_tree &tree) {
    if (!has_namespace_link(tree)) return;
    const std::string link = tree.path("proc/self/ns/net");
    const std::string before = std::filesystem::read_symlink(link).string();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(before == "net:[4026532001]" ? "net:[4026532002]" : "net:[4026532001]", link);
    change_tables(
        tree,
        [](const std::string &table, std::string text) { return table == "proc/net/dev" ? digits_up(text) : text; },
        true);
}

void remove_first_rows(const fixture_tree &tree) {
    for (const char *table : {"proc/diskstats", "proc/net/dev"}) {
        if (!std::filesystem::exists(tree.path(table))) continue;
        std::string text = corvane::test::read_text(tree.path(table));
        const bool net = std::string(table) == "proc/net/dev";
        size_t start = 0;
        if (net)
            for (int header = 0; header < 2; header++) start = text.find('\n', start) + 1;
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) continue;
        const std::string line = text.substr(start, end + 1 - start);
        text.erase(start, end + 1 - start);
        tree.write(table, text);
        // the row's folder too
        std::string name;
        if (net) {
            name = line.substr(0, line.find(':'));
            name.erase(0, name.find_first_not_of(' '));
            tree.remove("sys/class/net/" + name);
        } else {
            char device[256] = "";
            unsigned major = 0, minor = 0;
            if (sscanf(line.c_str(), "%u %u %255s", &major, &minor, device) == 3) {
                for (char *c = device; *c != '\0'; c++)
                    if (*c == '/') *c = '!';
                tree.remove(std::string("sys/class/block/") + device);
            }
        }
    }
}

// Over every fixture tree of the families that read kernel tables, sample
// by sample as the tree changes, the kept path gives the plain path's
// records and rows; the kept handle does keep descriptors, and frees those
// of the rows that went away. (A fixture file stays readable through its
// descriptor after it is removed, where sysfs answers ENODEV: each row
// removed here leaves its table first, as a device or interface the kernel
// removes does. The link proc/self/ns/net of a fixture stands for the
// reader's network namespace.)
TEST(KeptDescriptors, FixtureTreesGiveThePlainPathsRows) {
    std::vector<std::string> fixtures;
    for (const std::string &name : corvane::test::fixture_names())
        for (const char *prefix : {"ext-disks-", "ext-net-", "ext-cpu-", "ext-memory-", "ext-host-"})
            if (name.rfind(prefix, 0) == 0) fixtures.push_back(name);
    ASSERT_GE(fixtures.size(), 12u);
    for (const std::string &fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const fixture_tree tree(fixture);
        const ext_handle plain = open_kept(tree.root(), k_table_families, 0, true);
        const ext_handle kept = open_kept(tree.root(), k_table_families, 4096, true);
        ASSERT_TRUE(plain && kept);
        using step = void (*)(const fixture_tree &);
        const std::pair<const char *, step> steps[] = {
            {"as it is", [](const fixture_tree &) {}},
            {"again", [](const fixture_tree &) {}},
            {"attributes rewritten", rewrite_attributes},
            {"records rewritten", rewrite_records},
            {"another network namespace", enter_another_network_namespace},
            {"first rows gone", remove_first_rows},
            {"gone again", remove_first_rows},
            {"tables grown past one read", grow_past_one_read},
            {"back to one read", shrink_to_one_read},
        };
        for (const auto &[what, change] : steps) {
            change(tree);
            const std::string want = rows_text(plain.get());
            EXPECT_EQ(rows_text(kept.get()), want) << what;
            EXPECT_EQ(rows_text(kept.get()), want) << what << ", the second time";
            EXPECT_EQ(kept_count(plain), 0u);
            // As many kept as a new handle keeps: none left of rows gone.
            const ext_handle fresh = open_kept(tree.root(), k_table_families, 4096, true);
            EXPECT_EQ(rows_text(fresh.get()), want);
            EXPECT_EQ(kept_count(kept), kept_count(fresh)) << what;
            EXPECT_EQ(net_dev_kept(kept.get()), has_namespace_link(tree)) << what;
            if (std::string(what) == "as it is") {
                EXPECT_GT(kept_count(kept), 0u);
            }
        }
    }
}

// The budget bounds the descriptors kept, rows past it are read by path,
// and a table that empties gives back every descriptor but its own.
TEST(KeptDescriptors, BudgetBoundsWhatIsKept) {
    for (const char *fixture : {"ext-net-links", "ext-disks-kernel-4.14"}) {
        for (const uint64_t budget : {1u, 3u, 8u, 9u}) {
            SCOPED_TRACE(std::string(fixture) + ", budget " + std::to_string(budget));
            const fixture_tree tree(fixture);
            const ext_handle plain = open_kept(tree.root(), k_families, 0, true);
            const size_t before = open_descriptors();
            const ext_handle kept = open_kept(tree.root(), k_families, budget, true);
            ASSERT_TRUE(plain && kept);
            const size_t with_handle = open_descriptors();
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(rows_text(kept.get()), rows_text(plain.get()));
                EXPECT_LE(kept_count(kept), budget);
                EXPECT_GT(kept_count(kept), 0u);
                EXPECT_EQ(open_descriptors(), with_handle + kept_count(kept));
            }
            tree.write("proc/diskstats", "");
            tree.write("proc/net/dev", "h1\nh2\n");
            EXPECT_EQ(rows_text(kept.get()), rows_text(plain.get()));
            EXPECT_EQ(corvane_ext_disk_count(kept.get()) + corvane_ext_interface_count(kept.get()), 0u);
            EXPECT_EQ(kept_count(kept), 1u) << "the table's own";
            EXPECT_EQ(open_descriptors(), with_handle + 1);
            EXPECT_GE(with_handle, before);
        }
    }
}

// ------------------------------------------------------------- cgroups

std::string cgroup_text(corvane_ext *handle) {
    if (corvane_ext_sample(handle) != 0) return "sample failed";
    return corvane::test::cgroup_text(handle);
}

// Folders below sys/fs/cgroup that hold files, deepest last.
std::vector<std::string> cgroup_folders(const fixture_tree &tree) {
    std::vector<std::string> out;
    std::error_code ec;
    const std::string base = tree.path("sys/fs/cgroup");
    for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory() || it->is_symlink()) continue;
        for (const auto &entry : std::filesystem::directory_iterator(it->path()))
            if (entry.is_regular_file()) {
                out.push_back(it->path().string());
                break;
            }
    }
    return out;
}

// A file's text with each number of one line raised by add, "max" made a
// number: limits and counters rewritten in place, as the kernel does.
void raise_numbers(const std::string &path, int add) {
    std::string text = corvane::test::read_text(path);
    std::string out;
    if (text == "max\n") {
        out = std::to_string(4096 * add) + "\n";
    } else {
        char *end = nullptr;
        const unsigned long long n = strtoull(text.c_str(), &end, 10);
        if (end == text.c_str() || std::string(end) != "\n") return;
        out = std::to_string(n + static_cast<unsigned long long>(add)) + "\n";
    }
    FILE *f = fopen(path.c_str(), "r+");
    if (f == nullptr) return;
    fwrite(out.data(), 1, out.size(), f);
    fflush(f);
    if (ftruncate(fileno(f), static_cast<off_t>(out.size())) != 0) ADD_FAILURE() << path;
    fclose(f);
}

void raise_all(const fixture_tree &tree, int add) {
    for (const std::string &folder : cgroup_folders(tree))
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file()) raise_numbers(entry.path().string(), add);
}

// A child "moved" of every folder with files, a copy of its files with
// numbers raised by add.
void make_moved(const fixture_tree &tree, int add) {
    for (const std::string &folder : cgroup_folders(tree)) {
        if (std::filesystem::path(folder).filename() == "moved") continue;
        const std::string moved = folder + "/moved";
        std::filesystem::create_directory(moved);
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file()) {
                const std::string to = moved + "/" + entry.path().filename().string();
                std::filesystem::copy_file(entry.path(), to, std::filesystem::copy_options::overwrite_existing);
                raise_numbers(to, add);
            }
    }
}

void remove_moved(const fixture_tree &tree) {
    for (const std::string &folder : cgroup_folders(tree))
        if (std::filesystem::path(folder).filename() == "moved") std::filesystem::remove_all(folder);
}

// proc/self/cgroup with each path one group deeper ("moved"), or back.
void move_process(const fixture_tree &tree, bool down) {
    std::istringstream lines(corvane::test::read_text(tree.path("proc/self/cgroup")));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':', line.find(':') + 1);
        if (colon != std::string::npos) {
            std::string path = line.substr(colon + 1);
            if (down)
                path = (path == "/" ? "" : path) + "/moved";
            else if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/moved") == 0)
                path = path.size() == 6 ? "/" : path.substr(0, path.size() - 6);
            line = line.substr(0, colon + 1) + path;
        }
        out += line + "\n";
    }
    tree.write("proc/self/cgroup", out);
}

// Over every cgroup fixture tree (v1, v2, hybrid, private namespace,
// LXCFS, none mounted), sample by sample as the tree changes, the kept path
// gives the plain path's record: limits and counters rewritten in place,
// the process moved to a child group, that group removed and made again
// under its name with other limits, the process moved back. Kept files of
// a group left behind are closed: as many kept as a new handle keeps.
TEST(KeptDescriptors, CgroupFixtureTreesGiveThePlainPathsRecord) {
    std::vector<std::string> fixtures;
    for (const std::string &name : corvane::test::fixture_names())
        if (name.rfind("ext-cgroup-", 0) == 0) fixtures.push_back(name);
    ASSERT_GE(fixtures.size(), 7u);
    for (const std::string &fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const fixture_tree tree(fixture);
        const ext_handle plain = open_kept(tree.root(), CORVANE_EXT_CGROUP, 0, true);
        const ext_handle kept = open_kept(tree.root(), CORVANE_EXT_CGROUP, 4096, true);
        ASSERT_TRUE(plain && kept);
        using step = void (*)(const fixture_tree &);
        const std::pair<const char *, step> steps[] = {
            {"as it is", [](const fixture_tree &) {}},
            {"again", [](const fixture_tree &) {}},
            {"figures rewritten", [](const fixture_tree &t) { raise_all(t, 7); }},
            {"moved to a child group",
             [](const fixture_tree &t) {
                 make_moved(t, 3);
                 move_process(t, true);
             }},
            {"the child group removed and made again",
             [](const fixture_tree &t) {
                 remove_moved(t);
                 make_moved(t, 11);
             }},
            {"its figures rewritten", [](const fixture_tree &t) { raise_all(t, 5); }},
            {"moved back",
             [](const fixture_tree &t) {
                 move_process(t, false);
                 remove_moved(t);
             }},
        };
        for (const auto &[what, change] : steps) {
            change(tree);
            const std::string want = cgroup_text(plain.get());
            EXPECT_EQ(cgroup_text(kept.get()), want) << what;
            EXPECT_EQ(cgroup_text(kept.get()), want) << what << ", the second time";
            EXPECT_EQ(kept_count(plain), 0u);
            const ext_handle fresh = open_kept(tree.root(), CORVANE_EXT_CGROUP, 4096, true);
            EXPECT_EQ(cgroup_text(fresh.get()), want);
            EXPECT_EQ(kept_count(kept), kept_count(fresh)) << what;
            if (std::string(what) == "as it is" && fixture != "ext-cgroup-no-mount") {
                EXPECT_GT(kept_count(kept), 1u);
            }
        }
    }
}

// A budget smaller than the family's files: what fits is kept, the rest
// read by path, the same record.
TEST(KeptDescriptors, CgroupWithinASmallBudget) {
    for (const uint64_t budget : {1u, 2u, 5u, 9u}) {
        SCOPED_TRACE(budget);
        const fixture_tree tree("ext-cgroup-v2-nested");
        const ext_handle plain = open_kept(tree.root(), CORVANE_EXT_CGROUP, 0, true);
        const ext_handle kept = open_kept(tree.root(), CORVANE_EXT_CGROUP, budget, true);
        ASSERT_TRUE(plain && kept);
        const size_t with_handles = open_descriptors();
        for (int i = 0; i < 3; i++) {
            raise_all(tree, 1);
            EXPECT_EQ(cgroup_text(kept.get()), cgroup_text(plain.get()));
            EXPECT_EQ(kept_count(kept), budget);
            EXPECT_EQ(open_descriptors(), with_handles + kept_count(kept));
        }
    }
}

// This host's cgroups, kept, under a storm of signals: each kept sample
// gives the plain sample's record, apart from the counters, which lie
// between the plain samples taken before and after it.
TEST(KeptDescriptors, CgroupOnThisHostUnderSignals) {
    const ext_handle plain = open_kept("/", CORVANE_EXT_CGROUP, 0, false);
    const ext_handle kept = open_kept("/", CORVANE_EXT_CGROUP, 4096, false);
    ASSERT_TRUE(plain && kept);
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    if (corvane_ext_family_status(kept.get(), CORVANE_EXT_FAMILY_CGROUP) == CORVANE_EXT_UNSUPPORTED)
        GTEST_SKIP() << "no cgroup file system mounted here";
    ASSERT_GT(kept_count(kept), 2u) << "nothing kept on this host's cgroupfs";
    const auto location_kept = [&] {
        const auto *family = corvane::ext::read_family<corvane::ext::cgroup_family>(kept.get(), CORVANE_EXT_FAMILY_CGROUP);
        return family != nullptr && family->location_kept();
    };
    EXPECT_TRUE(location_kept());
    const auto steady = corvane::test::cgroup_settled_text;  // not use, counters, pressure, io
    const auto usage = [](corvane_ext *h) {
        corvane_ext_cgroup r{};
        EXPECT_EQ(corvane_ext_get_cgroup(h, &r, sizeof r), 0);
        return r.cpu_usage_ns;
    };
    const unsigned long signals_before = corvane::test::signal_storm::delivered();
    {
        const corvane::test::signal_storm storm;
        for (int i = 0; i < 200; i++) {
            ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
            const uint64_t before = usage(plain.get());
            ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
            ASSERT_EQ(corvane_ext_family_status(kept.get(), CORVANE_EXT_FAMILY_CGROUP),
                      corvane_ext_family_status(plain.get(), CORVANE_EXT_FAMILY_CGROUP));
            const std::string got = steady(kept.get());
            const uint64_t at = usage(kept.get());
            ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
            ASSERT_EQ(got, steady(plain.get()));
            EXPECT_LE(before, at);
            EXPECT_LE(at, usage(plain.get()));
        }
    }
    EXPECT_GT(corvane::test::signal_storm::delivered() - signals_before, 100u) << "few signals arrived";
    EXPECT_TRUE(location_kept());
}

// ------------------------------------------------------------- this host

struct disk_figures {
    uint64_t present, flags, size;
};
struct link_figures {
    uint64_t present, flags;
    int32_t operstate, carrier, duplex;
    uint32_t mtu, type;
    uint64_t speed;
    std::string address;
    bool operator==(const link_figures &o) const {
        return present == o.present && flags == o.flags && operstate == o.operstate && carrier == o.carrier &&
               duplex == o.duplex && mtu == o.mtu && type == o.type && speed == o.speed && address == o.address;
    }
};

std::ostream &operator<<(std::ostream &out, const link_figures &f) {
    return out << "present " << f.present << " flags " << f.flags << " oper " << f.operstate << " carrier "
               << f.carrier << " mtu " << f.mtu << " speed " << f.speed << " duplex " << f.duplex << " type "
               << f.type << " " << f.address;
}

std::map<std::string, disk_figures> disks_of(corvane_ext *handle) {
    std::map<std::string, disk_figures> out;
    for (size_t i = 0; i < corvane_ext_disk_count(handle); i++) {
        corvane_ext_disk d{};
        EXPECT_EQ(corvane_ext_get_disk_row(handle, i, &d, sizeof d), 0);
        out[d.name] = {d.present, d.flags, d.size_bytes};
    }
    return out;
}

std::map<std::string, link_figures> links_of(corvane_ext *handle) {
    std::map<std::string, link_figures> out;
    for (size_t i = 0; i < corvane_ext_interface_count(handle); i++) {
        corvane_ext_interface n{};
        EXPECT_EQ(corvane_ext_get_interface_row(handle, i, &n, sizeof n), 0);
        out[n.name] = {n.present,  n.flags, n.operstate,  n.carrier, n.duplex,
                       n.mtu,      n.type,  n.speed_mbps, n.address != nullptr ? n.address : ""};
    }
    return out;
}

bool same_disks(const std::map<std::string, disk_figures> &a, const std::map<std::string, disk_figures> &b) {
    if (a.size() != b.size()) return false;
    for (const auto &[name, d] : a) {
        const auto it = b.find(name);
        if (it == b.end() || it->second.present != d.present || it->second.flags != d.flags ||
            it->second.size != d.size)
            return false;
    }
    return true;
}

// This host's sysfs, read through kept descriptors while a thread signals
// the sampling one every few microseconds, gives the plain path's figures
// (the counters, from the same kernel tables, are checked by the families'
// own tests).
TEST(KeptDescriptors, ThisHostUnderSignalsGivesThePlainPathsFigures) {
    const ext_handle plain = open_kept("/", k_families, 0, false);
    const ext_handle kept = open_kept("/", k_families, 4096, false);
    ASSERT_TRUE(plain && kept);
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    ASSERT_GT(kept_count(kept), 0u) << "nothing kept on this host's sysfs";
    const unsigned long signals_before = corvane::test::signal_storm::delivered();
    int compared = 0;
    {
        const corvane::test::signal_storm storm;
        for (int i = 0; i < 200; i++) {
            ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
            const auto kept_disks = disks_of(kept.get());
            const auto kept_links = links_of(kept.get());
            ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
            // A figure that changed between the two samples (a link's state)
            // is compared again next time.
            if (same_disks(kept_disks, disks_of(plain.get())) && kept_links == links_of(plain.get())) compared++;
            ASSERT_EQ(corvane_ext_family_status(kept.get(), CORVANE_EXT_FAMILY_DISKS), CORVANE_EXT_READ);
            ASSERT_EQ(corvane_ext_family_status(kept.get(), CORVANE_EXT_FAMILY_NET), CORVANE_EXT_READ);
        }
    }
    EXPECT_GE(compared, 190);
    EXPECT_GT(corvane::test::signal_storm::delivered() - signals_before, 100u) << "few signals arrived";
    EXPECT_GT(kept_count(kept), 0u);
}

// Which of the kernel's tables the handle holds open.
std::string tables_kept(corvane_ext *handle) {
    using namespace corvane::ext;
    std::string text;
    const auto *cpu = read_family<cpu_family>(handle, CORVANE_EXT_FAMILY_CPU);
    const auto *memory = read_family<memory_family>(handle, CORVANE_EXT_FAMILY_MEMORY);
    const auto *host = read_family<host_family>(handle, CORVANE_EXT_FAMILY_HOST);
    const auto *disks = read_family<disks_family>(handle, CORVANE_EXT_FAMILY_DISKS);
    if (cpu != nullptr && cpu->stat.file) text += "stat ";
    if (memory != nullptr && memory->meminfo_file.file) text += "meminfo ";
    if (memory != nullptr && memory->vmstat_file.file) text += "vmstat ";
    if (host != nullptr && host->file_nr) text += "file-nr ";
    // loadavg, where the threads come from its total (procfs of the
    // initial PID namespace), as said
    if (host != nullptr && (host->threads_from == thread_source::loadavg) != static_cast<bool>(host->loadavg))
        text += "loadavg not kept as used ";
    if (disks != nullptr && disks->diskstats.file) text += "diskstats ";
    if (net_dev_kept(handle)) text += "net/dev";
    return text;
}

// The counters of this host's tables that only grow, in one sample: each
// kept sample's lie between those of the plain samples before and after it.
struct growing_counters {
    double cpu_seconds = 0;  // of every mode
    uint64_t context_switches = 0, page_faults = 0;
    std::map<std::string, uint64_t> rows;  // each device's ios, each interface's bytes
    // Of the rows, those in both (one may come or go between samples).
    bool operator<=(const growing_counters &o) const {
        for (const auto &[name, n] : rows)
            if (o.rows.count(name) != 0 && n > o.rows.at(name)) return false;
        return cpu_seconds <= o.cpu_seconds && context_switches <= o.context_switches && page_faults <= o.page_faults;
    }
};

std::ostream &operator<<(std::ostream &out, const growing_counters &c) {
    out << "cpu " << c.cpu_seconds << " ctxt " << c.context_switches << " faults " << c.page_faults;
    for (const auto &[name, n] : c.rows) out << " " << name << " " << n;
    return out;
}

growing_counters counters_of(corvane_ext *handle) {
    growing_counters c;
    corvane_ext_cpu_times total{};
    corvane_ext_cpu cpu{};
    corvane_ext_vmstat vmstat{};
    EXPECT_EQ(corvane_ext_get_cpu_total(handle, &total, sizeof total), 0);
    EXPECT_EQ(corvane_ext_get_cpu(handle, &cpu, sizeof cpu), 0);
    EXPECT_EQ(corvane_ext_get_vmstat(handle, &vmstat, sizeof vmstat), 0);
    c.cpu_seconds = total.user + total.nice + total.system + total.idle + total.iowait + total.irq + total.softirq +
                    total.steal;
    c.context_switches = cpu.context_switches;
    c.page_faults = vmstat.pgfault;
    for (const corvane_ext_disk &d : corvane::test::rows_of(handle, corvane_ext_disk_count, corvane_ext_get_disk_row))
        c.rows["disk " + std::string(d.name)] = d.reads_completed + d.writes_completed;
    for (const corvane_ext_interface &n :
         corvane::test::rows_of(handle, corvane_ext_interface_count, corvane_ext_get_interface_row))
        c.rows["interface " + std::string(n.name)] = n.rx_bytes + n.tx_bytes;
    return c;
}

// What of this host's tables holds still between samples: the records'
// bits, the core and row names, the memory's and the file handles' sizes.
std::string settled_tables_text(corvane_ext *handle) {
    std::string text;
    corvane_ext_cpu cpu{};
    corvane_ext_cpu_times times{};
    corvane_ext_memory memory{};
    corvane_ext_vmstat vmstat{};
    corvane_ext_host host{};
    if (corvane_ext_get_cpu(handle, &cpu, sizeof cpu) == 0) text += "cpu " + std::to_string(cpu.present) + "\n";
    for (size_t i = 0; i < corvane_ext_cpu_core_count(handle); i++)
        if (corvane_ext_get_cpu_core(handle, i, &times, sizeof times) == 0)
            text += "core " + std::to_string(times.core) + " " + std::to_string(times.present) + "\n";
    if (corvane_ext_get_memory(handle, &memory, sizeof memory) == 0)
        text += "memory " + std::to_string(memory.present) + " " + std::to_string(memory.total) + " " +
                std::to_string(memory.swap_total) + "\n";
    if (corvane_ext_get_vmstat(handle, &vmstat, sizeof vmstat) == 0)
        text += "vmstat " + std::to_string(vmstat.present) + "\n";
    if (corvane_ext_get_host(handle, &host, sizeof host) == 0)
        text += "host " + std::to_string(host.present) + " " + std::to_string(host.file_handles_max) + "\n";
    for (const auto &[name, d] : disks_of(handle)) text += "disk " + name + " " + std::to_string(d.present) + "\n";
    for (const corvane_ext_interface &n :
         corvane::test::rows_of(handle, corvane_ext_interface_count, corvane_ext_get_interface_row))
        text += "interface " + std::string(n.name) + "\n";
    for (const corvane_ext_family family : {CORVANE_EXT_FAMILY_CPU, CORVANE_EXT_FAMILY_MEMORY, CORVANE_EXT_FAMILY_HOST,
                                            CORVANE_EXT_FAMILY_DISKS, CORVANE_EXT_FAMILY_NET})
        text += "status " + std::to_string(corvane_ext_family_status(handle, family)) + "\n";
    return text;
}

// This host's tables, read through kept descriptors while a thread signals
// the sampling one every few microseconds: each kept sample gives the plain
// sample's settled figures, and counters between the plain samples taken
// before and after it (so read now, not left from an earlier sample).
TEST(KeptDescriptors, ThisHostsTablesUnderSignalsLieBetweenThePlainPaths) {
    const ext_handle plain = open_kept("/", k_table_families, 0, false);
    const ext_handle kept = open_kept("/", k_table_families, 4096, false);
    ASSERT_TRUE(plain && kept);
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    EXPECT_EQ(tables_kept(kept.get()), "stat meminfo vmstat file-nr diskstats net/dev");
    const unsigned long signals_before = corvane::test::signal_storm::delivered();
    int settled = 0;
    {
        const corvane::test::signal_storm storm;
        for (int i = 0; i < 200; i++) {
            ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
            const growing_counters before = counters_of(plain.get());
            ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
            const growing_counters at = counters_of(kept.get());
            const std::string got = settled_tables_text(kept.get());
            ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
            const growing_counters after = counters_of(plain.get());
            EXPECT_TRUE(before <= at && at <= after) << before << "\n" << at << "\n" << after;
            // A device or interface that came or went between the samples
            // is compared again next time.
            if (got == settled_tables_text(plain.get())) settled++;
        }
    }
    EXPECT_GE(settled, 190);
    EXPECT_GT(corvane::test::signal_storm::delivered() - signals_before, 100u) << "few signals arrived";
    EXPECT_EQ(tables_kept(kept.get()), "stat meminfo vmstat file-nr diskstats net/dev");
}

// A loop device of a free number, made through /dev/loop-control and
// removed with the object (detached first), also on failure.
class loop_device {
public:
    loop_device() : control_(open("/dev/loop-control", O_RDWR | O_CLOEXEC)) {
        for (int n = 700; control_ >= 0 && n < 800 && number_ < 0; n++)
            if (ioctl(control_, LOOP_CTL_ADD, n) == n) number_ = n;
    }
    ~loop_device() {
        if (number_ >= 0) {
            detach();
            ioctl(control_, LOOP_CTL_REMOVE, number_);
        }
        if (control_ >= 0) close(control_);
    }
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    int number() const { return number_; }
    std::string name() const { return "loop" + std::to_string(number_); }
    // A backing file of this many bytes.
    bool attach(const std::string &file, off_t bytes) {
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int dev = open(("/dev/" + name()).c_str(), O_RDWR | O_CLOEXEC);
        const bool ok = fd >= 0 && dev >= 0 && ftruncate(fd, bytes) == 0 && ioctl(dev, LOOP_SET_FD, fd) == 0;
        if (fd >= 0) close(fd);
        if (dev >= 0) close(dev);
        return ok;
    }
    void detach() {
        const int dev = open(("/dev/" + name()).c_str(), O_RDWR | O_CLOEXEC);
        if (dev >= 0) {
            ioctl(dev, LOOP_CLR_FD, 0);
            close(dev);
        }
    }
    // Removed and made again under its number, as another device.
    bool remake() {
        detach();
        return ioctl(control_, LOOP_CTL_REMOVE, number_) == 0 && ioctl(control_, LOOP_CTL_ADD, number_) == number_;
    }

private:
    int control_;
    int number_ = -1;
};

// A real block device grown, removed and made again under its name and
// number with no sample between, then removed: the kept path gives the plain
// path's rows (the removed device's descriptors answer ENODEV), and its
// descriptors are given back.
TEST(KeptDescriptors, LoopDeviceResizedRemovedAndMadeAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for /dev/loop-control";
    const ext_handle plain = open_kept("/", CORVANE_EXT_DISKS, 0, false);
    const ext_handle kept = open_kept("/", CORVANE_EXT_DISKS, 4096, false);
    ASSERT_TRUE(plain && kept);
    // Twice: from the second sample on, the mount table is watched too.
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    const uint64_t kept_before = kept_count(kept);
    const fixture_tree scratch;
    {
        loop_device loop;
        ASSERT_GE(loop.number(), 0) << "no loop device made";
        const auto size_of = [&](const ext_handle &h) -> int64_t {
            EXPECT_EQ(corvane_ext_sample(h.get()), 0);
            const auto rows = disks_of(h.get());
            const auto it = rows.find(loop.name());
            return it == rows.end() ? -1 : static_cast<int64_t>(it->second.size);
        };
        const auto check = [&](const char *what, int64_t bytes) {
            SCOPED_TRACE(what);
            EXPECT_EQ(size_of(kept), bytes);
            EXPECT_EQ(size_of(plain), bytes);
            EXPECT_TRUE(same_disks(disks_of(kept.get()), disks_of(plain.get())));
        };
        check("made", 0);
        EXPECT_GT(kept_count(kept), kept_before);
        ASSERT_TRUE(loop.attach(scratch.path("backing"), 1 << 20));
        check("attached", 1 << 20);
        ASSERT_TRUE(loop.remake());
        check("made again", 0);
        ASSERT_TRUE(loop.attach(scratch.path("backing"), 2 << 20));
        check("attached again", 2 << 20);
    }
    ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
    EXPECT_EQ(kept_count(kept), kept_before) << "the removed device's descriptors given back";
}

// ------------------------------------------- interfaces in a namespace of their own

int sh(const std::string &command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `ip -j link`: name to mtu, address and operstate.
std::map<std::string, link_figures> ip_links() {
    std::map<std::string, link_figures> out;
    FILE *pipe = popen("ip -j link", "r");
    if (pipe == nullptr) return out;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0);
    yyjson_doc *doc = yyjson_read(text.c_str(), text.size(), 0);
    EXPECT_NE(doc, nullptr);
    if (doc == nullptr) return out;
    size_t i, n;
    yyjson_val *link;
    yyjson_arr_foreach(yyjson_doc_get_root(doc), i, n, link) {
        link_figures f{};
        f.mtu = static_cast<uint32_t>(yyjson_get_uint(yyjson_obj_get(link, "mtu")));
        const char *address = yyjson_get_str(yyjson_obj_get(link, "address"));
        f.address = address != nullptr ? address : "";
        const char *state = yyjson_get_str(yyjson_obj_get(link, "operstate"));
        const char *states[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN", "TESTING", "DORMANT", "UP"};
        for (int s = 0; s < 7; s++)
            if (state != nullptr && strcmp(state, states[s]) == 0) f.operstate = s;
        out[yyjson_get_str(yyjson_obj_get(link, "ifname"))] = f;
    }
    yyjson_doc_free(doc);
    return out;
}

// A process in a network namespace of its own, to move a link into; ended
// with the object.
class other_namespace {
public:
    other_namespace() {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 'n';
        if (pid_ > 0 && read(ready[0], &ok, 1) != 1) ok = 'n';
        close(ready[0]);
        ok_ = ok == 'y';
    }
    ~other_namespace() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    other_namespace(const other_namespace &) = delete;
    other_namespace &operator=(const other_namespace &) = delete;
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Runs inside the namespace: each step changes the links, then the kept
// handles (one with room for all, one whose budget ends within the second
// link) give what the plain one gives, and the figures ip gives, and named
// rows carry their own figures. The links go with the namespace, also on
// failure.
void interfaces_renamed_and_recreated() {
    const ext_handle plain = open_kept("/", CORVANE_EXT_NET, 0, false);
    const ext_handle kept = open_kept("/", CORVANE_EXT_NET, 4096, false);
    const ext_handle small = open_kept("/", CORVANE_EXT_NET, 12, false);
    ASSERT_TRUE(plain && kept && small);
    const other_namespace other;
    ASSERT_TRUE(other.ok());
    struct step {
        std::string what;
        std::string commands;
        std::map<std::string, uint32_t> mtus;  // of these rows
    };
    const step steps[] = {
        {"two links and a veth pair",
         "ip link add d0 mtu 1400 type ifb && ip link add d1 mtu 1401 type ifb && ip link set d1 up && "
         "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up",
         {{"d0", 1400}, {"d1", 1401}}},
        {"the same", "true", {{"d0", 1400}, {"d1", 1401}}},
        {"d0 renamed d9, a new d0", "ip link set d0 name d9 && ip link add d0 mtu 1300 type ifb",
         {{"d0", 1300}, {"d1", 1401}, {"d9", 1400}}},
        {"d0 and d1 swap names",
         "ip link set d1 down && ip link set d0 name swap && ip link set d1 name d0 && ip link set swap name d1",
         {{"d0", 1401}, {"d1", 1300}, {"d9", 1400}}},
        {"d9 removed", "ip link del d9", {{"d0", 1401}, {"d1", 1300}}},
        {"d9 again", "ip link add d9 mtu 1500 type ifb", {{"d0", 1401}, {"d1", 1300}, {"d9", 1500}}},
        {"d1 moved to another namespace, a new d1",
         "ip link set d1 netns " + std::to_string(other.pid()) + " && ip link add d1 mtu 1222 type ifb",
         {{"d0", 1401}, {"d1", 1222}, {"d9", 1500}}},
        {"d9 removed and made again, no sample between", "ip link del d9 && ip link add d9 mtu 1499 type ifb",
         {{"d0", 1401}, {"d1", 1222}, {"d9", 1499}}},
        // A down link's carrier answers EINVAL: its kept descriptor asks again.
        {"d0 up", "ip link set d0 up", {{"d0", 1401}, {"d1", 1222}, {"d9", 1499}}},
        {"d0 down again", "ip link set d0 down", {{"d0", 1401}, {"d1", 1222}, {"d9", 1499}}},
        {"all removed", "ip link del d0 && ip link del d1 && ip link del d9 && ip link del v0", {}},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        ASSERT_EQ(sh(st.commands), 0) << st.commands;
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
            ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
            ASSERT_EQ(corvane_ext_sample(small.get()), 0);
            const auto want = links_of(plain.get());
            EXPECT_EQ(links_of(kept.get()), want);
            EXPECT_EQ(links_of(small.get()), want);
            const auto ip = ip_links();
            ASSERT_EQ(want.size(), ip.size());
            for (const auto &[name, figures] : want) {
                ASSERT_EQ(ip.count(name), 1u) << name;
                EXPECT_EQ(figures.mtu, ip.at(name).mtu) << name;
                EXPECT_EQ(figures.address, ip.at(name).address) << name;
                EXPECT_EQ(figures.operstate, ip.at(name).operstate) << name;
            }
            for (const auto &[name, mtu] : st.mtus) {
                ASSERT_EQ(want.count(name), 1u) << name;
                EXPECT_EQ(want.at(name).mtu, mtu) << name;
            }
            EXPECT_EQ(want.size(), st.mtus.size() + (st.mtus.empty() ? 1 : 3)) << "lo, the veth pair and the links";
            EXPECT_LE(kept_count(small), 12u);
        }
    }
    // Only lo's are left, proc/net/dev's and the mount table watched.
    EXPECT_TRUE(net_dev_kept(kept.get()));
    EXPECT_GT(kept_count(kept), 1u);
    EXPECT_LE(kept_count(kept), corvane::ext::net_family::k_attribute_count + 2);
}

// The test's executable again, in `unshare --net --mount` with the sysfs of
// the new namespace over /sys, running only the case above.
TEST(KeptDescriptors, InterfacesRenamedAndRecreatedInANetworkNamespace) {
    if (corvane::test::in_own_namespaces()) {
        interfaces_renamed_and_recreated();
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    corvane::test::rerun_current_test("unshare --net --mount sh -c 'mount -t sysfs sysfs /sys && exec \"$0\" \"$1\"'");
}

// ------------------------------------- /proc/net/dev as the reader changes namespace

std::set<std::string> interface_names(corvane_ext *handle) {
    std::set<std::string> names;
    for (const corvane_ext_interface &n :
         corvane::test::rows_of(handle, corvane_ext_interface_count, corvane_ext_get_interface_row))
        names.insert(n.name);
    return names;
}

// Runs inside a network namespace of its own: a handle that keeps
// /proc/net/dev while this process enters a new namespace and goes back
// shows each namespace's interfaces, as the plain path and ip do. The
// links go with the namespaces, also on failure.
void net_dev_across_namespaces() {
    ASSERT_EQ(sh("ip link add ka0 type ifb"), 0);
    const ext_handle plain = open_kept("/", CORVANE_EXT_NET, 0, false);
    const ext_handle kept = open_kept("/", CORVANE_EXT_NET, 4096, false);
    ASSERT_TRUE(plain && kept);
    const corvane::kernel::unique_fd first(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first);
    const auto shows = [&](const char *where, const std::set<std::string> &names) {
        SCOPED_TRACE(where);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(corvane_ext_sample(kept.get()), 0);
            ASSERT_EQ(corvane_ext_sample(plain.get()), 0);
            EXPECT_EQ(interface_names(kept.get()), names);
            EXPECT_EQ(interface_names(plain.get()), names);
            std::set<std::string> ip;
            for (const auto &[name, figures] : ip_links()) ip.insert(name);
            EXPECT_EQ(ip, names);
            EXPECT_TRUE(net_dev_kept(kept.get()));
        }
    };
    shows("the namespace it was opened in", {"lo", "ka0"});
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(sh("ip link add kb0 type ifb && ip link add kb1 type ifb"), 0);
    shows("a new namespace", {"lo", "kb0", "kb1"});
    ASSERT_EQ(setns(first.get(), CLONE_NEWNET), 0);
    shows("the first again", {"lo", "ka0"});
}

// The test's executable again, in `unshare --net`, running only the case
// above.
TEST(KeptDescriptors, NetDevFollowsTheReadersNetworkNamespace) {
    if (corvane::test::in_own_namespaces()) {
        net_dev_across_namespaces();
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    corvane::test::rerun_current_test("unshare --net");
}

}  // namespace
