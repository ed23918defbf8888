// The file-system family: mountinfo lines, the default selection, hidden
// mounts, escapes and long mount points over fixture trees, network file
// systems that do not answer (through a statvfs that blocks on purpose),
// and the real host against findmnt, df and statx.
#include "ext/filesystems.h"
#include "kernel/in_root.h"
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <tuple>

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::test::ext_options;
using corvane::test::fixture_tree;
using corvane::test::needed_output;
using corvane::test::open_ext;
using corvane::test::sampled_ext;

// Bits of a row's flags word. Tests either compare the whole word with an | of these or mask it
// first. The two read-only bits are separate: one follows the options of the single mount, the
// other those of the file system beneath it, so a mount can carry the first without the second.
constexpr uint64_t k_hidden = CORVANE_EXT_MOUNT_HIDDEN;
constexpr uint64_t k_default = CORVANE_EXT_MOUNT_DEFAULT_SELECTION;
constexpr uint64_t k_network = CORVANE_EXT_MOUNT_NETWORK_FS;
constexpr uint64_t k_ro = CORVANE_EXT_MOUNT_READ_ONLY;
constexpr uint64_t k_super_ro = CORVANE_EXT_MOUNT_SUPER_READ_ONLY;

// The row type is deduced from corvane_ext_get_mount_row, so this names just the count and get
// pair. A row that cannot be copied fails the running test, but the vector keeps its full length.
std::vector<corvane_ext_mount> mounts_of(corvane_ext *handle) {
    return corvane::test::rows_of(handle, corvane_ext_mount_count, corvane_ext_get_mount_row);
}

// Building a std::string from a null pointer is undefined, so a missing text becomes a visible
// word and the comparison fails with a readable message instead of a crash.
std::string field(const char *text) { return text != nullptr ? text : "(null)"; }

TEST(ParseMountinfo, Lines) {
    // The defaults let a refused line be given as text and false alone. Three octal digits after a
    // backslash are one byte, so \040 is a blank and \134 a backslash, while \08 is not octal and
    // stays as written. A device field of "x" leaves device false without refusing the line, and a
    // line that ends after the type has an empty source and empty super options.
    struct case_ {
        const char *line;
        bool parsed;
        uint64_t id = 0, parent = 0;
        bool device = false;
        uint32_t major = 0, minor = 0;
        const char *root = "", *point = "", *options = "", *type = "", *source = "", *super = "";
    } cases[] = {
        {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true, 36, 35, true,
         98, 0, "/mnt1", "/mnt/parent", "rw,noatime", "ext3", "/dev/root", "rw,errors=continue"},
        {"1 0 0:1 / / rw - rootfs rootfs rw", true, 1, 0, true, 0, 1, "/", "/", "rw", "rootfs", "rootfs", "rw"},
        {"7 1 8:1 / /a\\040b\\011c\\012d\\134e rw shared:1 master:2 propagate_from:3 - ext4 /dev/x\\040y rw", true,
         7, 1, true, 8, 1, "/", "/a b\tc\nd\\e", "rw", "ext4", "/dev/x y", "rw"},
        {"7 1 8:1 / /a rw - fuse.sshfs u@h:/ rw,user_id=0", true, 7, 1, true, 8, 1, "/", "/a", "rw", "fuse.sshfs",
         "u@h:/", "rw,user_id=0"},
        {"7 1 x / /a rw - ext4 /dev/sda rw", true, 7, 1, false, 0, 0, "/", "/a", "rw", "ext4", "/dev/sda", "rw"},
        {"7 1 8:1 / /a rw - ext4", true, 7, 1, true, 8, 1, "/", "/a", "rw", "ext4", "", ""},  // cut short
        {"7 1 8:1 / /a\\08 rw - ext4 s o", true, 7, 1, true, 8, 1, "/", "/a\\08", "rw", "ext4", "s", "o"},  // no escape
        {"7 1 8:1 / /a rw ext4 /dev/sda rw", false},                                                     // no " - "
        {"7 1 8:1 / /a rw -", false},                                                                     // no type
        {"x 1 8:1 / /a rw - ext4 s o", false},
        {"7 1x 8:1 / /a rw - ext4 s o", false},
        {"", false},
    };
    for (const auto &c : cases) {
        // The parser gets a copy of its own rather than the shared literal. The copy is declared
        // before got and lives until the last check of the case, so texts in got that point into
        // it stay valid.
        std::string copy = c.line;
        corvane::ext::mountinfo_line got;
        ASSERT_EQ(corvane::ext::parse_mountinfo_line(copy.data(), got), c.parsed) << c.line;
        // After a refusal got has no promised content, so just the return value counts.
        if (!c.parsed) continue;
        EXPECT_EQ(got.mount_id, c.id) << c.line;
        EXPECT_EQ(got.parent_id, c.parent) << c.line;
        EXPECT_EQ(got.device_number, c.device) << c.line;
        EXPECT_EQ(got.major, c.major) << c.line;
        EXPECT_EQ(got.minor, c.minor) << c.line;
        // The parsed texts are a pointer with a length. Building the string from both compares
        // exactly that span and does not depend on a terminating zero.
        EXPECT_EQ(std::string(got.fs_root.text, got.fs_root.len), c.root) << c.line;
        EXPECT_EQ(std::string(got.mount_point.text, got.mount_point.len), c.point) << c.line;
        EXPECT_EQ(std::string(got.mount_options.text, got.mount_options.len), c.options) << c.line;
        EXPECT_EQ(std::string(got.type.text, got.type.len), c.type) << c.line;
        EXPECT_EQ(std::string(got.source.text, got.source.len), c.source) << c.line;
        EXPECT_EQ(std::string(got.super_options.text, got.super_options.len), c.super) << c.line;
    }
}

// node_exporter's default regular expressions, entry by entry.
TEST(DefaultSelection, TypesAndMountPoints) {
    // A mount has to pass both by type and by point: overlay at / fails on its type, ext4 at /dev
    // on its point. The near misses fix where a pattern ends: /device is not below /dev, and
    // /run/credentials/ is still selected because the excluded pattern needs at least one
    // character after that slash.
    struct case_ {
        const char *type, *point;
        bool selected;
    } cases[] = {
        {"ext4", "/", true},           {"tmpfs", "/run", true},         {"tmpfs", "/run/user/1000", true},
        {"overlay", "/", false},       {"cgroup2", "/x", false},        {"squashfs", "/snap/a", false},
        {"fuse.sshfs", "/m", true},    {"nfs4", "/net", true},          {"ext4", "/dev", false},
        {"ext4", "/dev/shm", false},   {"ext4", "/device", true},       {"ext4", "/proc", false},
        {"ext4", "/sys/fs/x", false},  {"ext4", "/system", true},       {"tmpfs", "/run/credentials", true},
        {"tmpfs", "/run/credentials/", true}, {"tmpfs", "/run/credentials/a.service", false},
        {"ext4", "/var/lib/docker", true}, {"ext4", "/var/lib/docker/volumes", false},
        {"ext4", "/var/lib/containers/storage/overlay", false}, {"ext4", "/var/lib/containers", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(corvane::ext::in_default_selection(c.type, c.point), c.selected) << c.type << " " << c.point;
}

// The types node_exporter's filesystem collector leaves out by default, as
// its --help gives them: the same set. (Debian's build also leaves out the
// mount points /run, /mnt and /media; this library keeps upstream's
// mount points, where those hold real file systems.)
TEST(DefaultSelection, TypesAsTheInstalledNodeExporter) {
    // Both output streams are merged, so the text is found whichever of them the program prints
    // its help to.
    const std::string help = needed_output("prometheus-node-exporter --help 2>&1");
    const std::string flag = "--collector.filesystem.fs-types-exclude=\"^(";
    const size_t at = help.find(flag);
    ASSERT_NE(at, std::string::npos) << "no fs-types-exclude in node_exporter's help";
    const size_t start = at + flag.size();
    // The alternatives stand between "^(" and ")$", so a flag value of "^(a|b)$" gives "a|b",
    // which the loop below splits at the bars.
    const std::string alternatives = help.substr(start, help.find(")$", start) - start);
    std::vector<std::string> types;
    std::istringstream parts(alternatives);
    for (std::string part; std::getline(parts, part, '|');) {
        // The question mark makes the 2 optional, so this one alternative stands for two type
        // names, and both are checked.
        if (part == "cgroup2?") {  // the one alternative written as a pattern
            types.push_back("cgroup");
            types.push_back("cgroup2");
        } else {
            // The names are passed on as literal types. Another pattern among them would be tested
            // as a type of that odd spelling and prove nothing about the types it matches, so the
            // test stops there.
            ASSERT_EQ(part.find_first_of("?*+()[]\\."), std::string::npos) << part;
            types.push_back(part);
        }
    }
    // Counted after cgroup2? has become two names, so 23 alternatives give 24. The loop below
    // notices a type that is excluded there but selected here; a type dropped from their list
    // would show up in this number alone.
    EXPECT_EQ(types.size(), 24u);
    for (const auto &type : types) EXPECT_FALSE(corvane::ext::in_default_selection(type.c_str(), "/x")) << type;
    // The opposite direction: ordinary types stay selected, so a selection that refused everything
    // would fail here. cgroup3 shows that a type must match as a whole and not by its beginning.
    // The point /x is outside the excluded folders, which leaves the type to decide.
    for (const char *type : {"ext4", "xfs", "btrfs", "vfat", "tmpfs", "zfs", "nfs4", "fuse.sshfs", "cgroup3"})
        EXPECT_TRUE(corvane::ext::in_default_selection(type, "/x")) << type;
}

TEST(MountOptions, Words) {
    // A word counts when it fills the whole space between commas or the ends of the list.
    // errors=remount-ro and rootcontext=ro both end in "ro" but are longer words, and taking
    // either for the option would report a writable mount as read-only.
    EXPECT_TRUE(corvane::ext::in_list("ro", "ro"));
    EXPECT_TRUE(corvane::ext::in_list("rw,ro", "ro"));
    EXPECT_TRUE(corvane::ext::in_list("nosuid,ro,relatime", "ro"));
    EXPECT_FALSE(corvane::ext::in_list("rw,errors=remount-ro", "ro"));
    EXPECT_FALSE(corvane::ext::in_list("rootcontext=ro", "ro"));
    EXPECT_FALSE(corvane::ext::in_list("", "ro"));
}

// The mount points of ext-filesystems-host that the default selection
// measures, as folders of the tree.
const std::vector<std::string> k_measured_points = {
    "/run", "/boot/efi", "/mnt/My Disk", "/mnt/tab\tand\nnewline\\backslash", "/srv/data", "/media",
    "/bind/point", "/run/user/1000"};

// One row as a test expects it. The flags are the complete word and not a minimum, so an
// unexpected extra bit fails too.
struct expected_mount {
    const char *point;
    uint64_t id;
    const char *type, *source;
    uint64_t flags;
    int usage;
};

// Compares rows with expectations by position, so the order of the rows is checked as well. The
// mounts in the table are not really mounted: the library measures the folder of the same name
// below the tree's root, and the figures are held against a statvfs of that folder.
void expect_mounts(const std::vector<corvane_ext_mount> &rows, const std::vector<expected_mount> &expected,
                   const fixture_tree &tree) {
    // Stops here on a different count, because the loop indexes expected with the row's position.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const corvane_ext_mount &r = rows[i];
        const expected_mount &e = expected[i];
        SCOPED_TRACE(e.point);
        EXPECT_EQ(field(r.mount_point), e.point);
        EXPECT_EQ(r.mount_id, e.id);
        EXPECT_EQ(field(r.type), e.type);
        EXPECT_EQ(field(r.source), e.source);
        EXPECT_EQ(r.flags, e.flags);
        EXPECT_EQ(r.usage, e.usage) << "error " << r.usage_error;
        // A row without a measurement must not look like an empty disk: the two present bits are
        // clear and the figures zero. The fields are added up so that one check covers all five.
        if (r.usage != CORVANE_EXT_USAGE_MEASURED) {
            EXPECT_EQ(r.present & (CORVANE_EXT_MOUNT_SPACE | CORVANE_EXT_MOUNT_FILES), 0u);
            EXPECT_EQ(r.size_bytes + r.free_bytes + r.available_bytes + r.files + r.files_free, 0u);
            continue;
        }
        // The folder of the tree, as statvfs sees it.
        struct statvfs fs {};
        // The first character is skipped because the tree takes relative paths: /run is asked as
        // run, and / as the empty path, which is the tree's root.
        ASSERT_EQ(statvfs(tree.path(e.point + 1).c_str(), &fs), 0);
        EXPECT_EQ(r.present & (CORVANE_EXT_MOUNT_SPACE | CORVANE_EXT_MOUNT_FILES),
                  CORVANE_EXT_MOUNT_SPACE | CORVANE_EXT_MOUNT_FILES);
        // statvfs counts blocks in units of f_frsize, not f_bsize; where the two differ, the other
        // product would give a wrong size.
        EXPECT_EQ(r.size_bytes, uint64_t{fs.f_blocks} * fs.f_frsize);
        EXPECT_EQ(r.files, uint64_t{fs.f_files});
        // The free figures can change between the library's call and the one above, so their order
        // is checked instead of their values. Available space leaves out blocks reserved for the
        // superuser and so cannot exceed the free space.
        EXPECT_LE(r.available_bytes, r.free_bytes);
        EXPECT_LE(r.free_bytes, r.size_bytes);
    }
}

TEST(FilesystemsFamily, DefaultSelectionOfAHost) {
    const fixture_tree tree("ext-filesystems-host");
    // The folders have to exist, or measuring them would end in ENOENT. The root is there already,
    // and the two network points need no folder because they are not asked.
    for (const auto &point : k_measured_points) tree.mkdir(point.substr(1));
    auto handle = sampled_ext(tree.root(), CORVANE_EXT_FILESYSTEMS);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_FILESYSTEMS), CORVANE_EXT_READ)
        << corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_FILESYSTEMS);
    const int measured = CORVANE_EXT_USAGE_MEASURED;
    expect_mounts(mounts_of(handle.get()),
                  {
                      {"/", 20, "ext4", "/dev/sda2", k_default, measured},
                      {"/run", 25, "tmpfs", "tmpfs", k_default, measured},
                      {"/boot/efi", 26, "vfat", "/dev/sda1", k_default, measured},
                      {"/mnt/My Disk", 27, "ext4", "/dev/disk/by-label/My Disk", k_default, measured},
                      {"/mnt/tab\tand\nnewline\\backslash", 28, "xfs", "/dev/sdc1", k_default | k_ro | k_super_ro,
                       measured},
                      {"/srv/data", 30, "ext4", "/dev/sde1", k_default, measured},
                      {"/media", 32, "ext4", "/dev/sdg1", k_default, measured},
                      {"/net/home", 35, "nfs4", "server:/export/home", k_default | k_network,
                       CORVANE_EXT_USAGE_NETWORK_NOT_ASKED},
                      {"/bind/point", 36, "ext4", "/dev/sda2", k_default, measured},
                      {"/run/user/1000", 37, "tmpfs", "tmpfs", k_default, measured},
                      {"/mnt/share", 39, "cifs", "//nas/share", k_default | k_network,
                       CORVANE_EXT_USAGE_NETWORK_NOT_ASKED},
                  },
                  tree);
    // Counting from 0, row 8 is /bind/point, a bind mount: it has the source and device number 8:2
    // of the root's file system, and fs_root tells which folder of that file system is mounted
    // there.
    corvane_ext_mount bind{};
    ASSERT_EQ(corvane_ext_get_mount_row(handle.get(), 8, &bind, sizeof bind), 0);
    EXPECT_EQ(field(bind.fs_root), "/srv/exports");
    EXPECT_EQ(field(bind.mount_options), "rw,relatime");
    EXPECT_EQ(field(bind.super_options), "rw");
    EXPECT_EQ(bind.parent_id, 20u);
    EXPECT_EQ(bind.present & CORVANE_EXT_MOUNT_DEVICE_NUMBER, CORVANE_EXT_MOUNT_DEVICE_NUMBER);
    EXPECT_EQ(bind.major, 8u);
    EXPECT_EQ(bind.minor, 2u);
    // The eleven rows have indexes 0 to 10, so 11 is the first one past the end. A table that
    // could not be read gives -ENODATA instead, which lets a caller tell the two cases apart.
    corvane_ext_mount past{};
    EXPECT_EQ(corvane_ext_get_mount_row(handle.get(), 11, &past, sizeof past), -ERANGE);
}

// Every mount, the pseudo and hidden ones too; the hidden ones (one under
// a mount on top at the same point, one below a folder mounted over later)
// are not measured, so the mount on top is not given twice.
TEST(FilesystemsFamily, EveryMountWithHiddenOnes) {
    const fixture_tree tree("ext-filesystems-host");
    for (const auto &point : k_measured_points) tree.mkdir(point.substr(1));
    auto options = ext_options(tree.root().c_str(), CORVANE_EXT_FILESYSTEMS);
    options.mounts = CORVANE_EXT_MOUNTS_EVERY;
    auto handle = open_ext(options);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto rows = mounts_of(handle.get());
    ASSERT_EQ(rows.size(), 20u);  // the two lines that are no mounts left out
    // The full table mixes pseudo, hidden and ordinary mounts, so the rows are looked up by mount
    // id from here on rather than by position.
    std::map<uint64_t, corvane_ext_mount> by_id;
    for (const auto &r : rows) by_id[r.mount_id] = r;
    for (const uint64_t id : {29, 31}) {
        // Masking with both bits and expecting one of them checks two things at once: the mount is
        // marked hidden, and it is not part of the default selection.
        EXPECT_EQ(by_id[id].flags & (k_hidden | k_default), k_hidden) << id;
        EXPECT_EQ(by_id[id].usage, CORVANE_EXT_USAGE_HIDDEN) << id;
        EXPECT_EQ(by_id[id].size_bytes, 0u) << id;
    }
    EXPECT_EQ(by_id[29].flags & k_ro, k_ro);  // per mount only
    EXPECT_EQ(by_id[29].flags & k_super_ro, 0u);
    // These are visible but outside the default selection, so neither bit is set. With every mount
    // asked for they are still measured or tried.
    for (const uint64_t id : {21, 22, 23, 24, 33, 34, 38}) {
        EXPECT_EQ(by_id[id].flags & (k_hidden | k_default), 0u) << id;
        EXPECT_NE(by_id[id].usage, CORVANE_EXT_USAGE_HIDDEN) << id;
    }
    for (const uint64_t id : {20, 25, 30, 32, 36}) EXPECT_EQ(by_id[id].flags & (k_hidden | k_default), k_default) << id;
    // Measured although outside the default selection (its folder is missing from the tree).
    EXPECT_EQ(by_id[33].usage, CORVANE_EXT_USAGE_FAILED);
    EXPECT_EQ(by_id[33].usage_error, ENOENT);
    EXPECT_EQ(by_id[23].usage, CORVANE_EXT_USAGE_MEASURED);  // the tree's proc folder
}

// Mount tables of over-mounts, each as (id, parent, point); which are hidden.
TEST(FilesystemsFamily, HiddenMountsOfTables) {
    // Which mounts are hidden follows from ids, parents, points and the order of the lines. In
    // "below the one on top", mount 4 sits on mount 2 at /a, which hides 2 and with it 3, reached
    // only through 2. In "then mounted again inside", mount 4 is a child of 3, the one covering
    // /a, and stays visible, while 2 at the same /a/b belongs to the covered folder. Broken parent
    // chains (a loop, a mount that is its own parent) must end and hide nothing.
    struct case_ {
        const char *what;
        std::vector<std::tuple<int, int, const char *>> mounts;
        std::set<int> hidden;
    } cases[] = {
        {"stacked three high", {{1, 0, "/"}, {2, 1, "/a"}, {3, 2, "/a"}, {4, 3, "/a"}}, {2, 3}},
        {"below the one on top", {{1, 0, "/"}, {2, 1, "/a"}, {3, 2, "/a/b"}, {4, 2, "/a"}}, {2, 3}},
        {"over a folder above", {{1, 0, "/"}, {2, 1, "/a/b/c"}, {3, 1, "/a"}}, {2}},
        {"over a folder above, then mounted again inside",
         {{1, 0, "/"}, {2, 1, "/a/b"}, {3, 1, "/a"}, {4, 3, "/a/b"}}, {2}},
        {"a deeper one first is not hidden", {{1, 0, "/"}, {2, 1, "/a"}, {3, 2, "/a/b"}}, {}},
        {"a name that only starts alike", {{1, 0, "/"}, {2, 1, "/ab"}, {3, 1, "/a"}}, {}},
        {"over the root", {{1, 0, "/"}, {2, 1, "/x"}, {3, 1, "/"}}, {1, 2}},
        {"siblings at one point: the later one", {{1, 0, "/"}, {2, 1, "/a"}, {3, 1, "/a"}}, {2}},
        {"parents listed after", {{5, 1, "/a"}, {6, 5, "/a"}, {1, 0, "/"}}, {5}},
        {"a loop of parents", {{1, 2, "/a"}, {2, 1, "/a/b"}}, {}},
        {"its own parent", {{1, 1, "/"}, {2, 1, "/a"}}, {}},
    };
    for (const auto &c : cases) {
        std::ostringstream table;
        // All lines share one device, type and source, so nothing except id, parent, point and
        // line order can decide the outcome.
        for (const auto &[id, parent, point] : c.mounts)
            table << id << " " << parent << " 0:1 / " << point << " rw - ext4 /dev/x rw\n";
        const fixture_tree tree;
        tree.write("proc/self/mountinfo", table.str());
        auto options = ext_options(tree.root().c_str(), CORVANE_EXT_FILESYSTEMS);
        // The default selection leaves hidden mounts out of the rows. They have to be asked for
        // before their flag can be seen.
        options.mounts = CORVANE_EXT_MOUNTS_EVERY;
        auto handle = open_ext(options);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        std::set<int> hidden;
        // No folders were made for the points, so measuring them may fail; the hidden flag does
        // not depend on that.
        for (const auto &r : mounts_of(handle.get()))
            if ((r.flags & k_hidden) != 0) hidden.insert(static_cast<int>(r.mount_id));
        EXPECT_EQ(hidden, c.hidden) << c.what;
    }
}

// Large tables: 10,000 mounts stacked at one point (only the top one is
// visible), and 10,000 side by side (all visible).
TEST(FilesystemsFamily, TenThousandMounts) {
    // Mount i of the stack has mount i - 1 as its parent, a chain 10,000 deep, while the second
    // table hangs all its mounts on mount 1 at points of their own. With the root, both have
    // 10,001 lines.
    std::string stacked = "1 0 0:1 / / rw - ext4 /dev/x rw\n";
    std::string side_by_side = stacked;
    for (int i = 2; i <= 10001; i++) {
        stacked += std::to_string(i) + " " + std::to_string(i - 1) + " 0:1 / /a rw - ext4 /dev/x rw\n";
        side_by_side += std::to_string(i) + " 1 0:1 / /m/" + std::to_string(i) + " rw - ext4 /dev/x rw\n";
    }
    // An empty set stands for a table in which all mounts are visible. For the stack, the root and
    // the last mount, 10001, remain.
    for (const auto &[table, visible] : {std::pair{stacked, std::set<uint64_t>{1, 10001}},
                                         std::pair{side_by_side, std::set<uint64_t>{}}}) {
        const fixture_tree tree;
        tree.write("proc/self/mountinfo", table);
        auto options = ext_options(tree.root().c_str(), CORVANE_EXT_FILESYSTEMS);
        options.mounts = CORVANE_EXT_MOUNTS_EVERY;
        auto handle = open_ext(options);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        const auto rows = mounts_of(handle.get());
        ASSERT_EQ(rows.size(), 10001u);
        size_t hidden = 0;
        for (const auto &r : rows) {
            const bool is_hidden = (r.flags & k_hidden) != 0;
            hidden += is_hidden;
            if (!visible.empty()) {
                EXPECT_EQ(!is_hidden, visible.count(r.mount_id) == 1) << r.mount_id;
            }
        }
        // Of the ids 2 to 10001 at /a all but the last are covered: 10,000 - 1 = 9,999.
        EXPECT_EQ(hidden, visible.empty() ? 0u : 9999u);
    }
}

// Creates the folders of a path of any length below root, one at a time.
void make_folders(const std::string &root, const std::string &path) {
    // Works from folder to folder with a descriptor, because a single call with the whole path
    // would fail with ENAMETOOLONG once it passes the kernel's limit of 4,096 bytes. O_PATH is
    // enough for a descriptor that merely serves as the starting point of the next call.
    int dir = open(root.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // The slash at the start of the path yields an empty first part.
        if (part.empty()) continue;
        // The result is not looked at: a folder that exists already is fine, and if it could not
        // be made, the openat below fails and reports the part.
        mkdirat(dir, part.c_str(), 0755);
        const int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY);
        // The parent is closed before next is checked, so no descriptor stays open when the
        // assertion leaves the function.
        close(dir);
        ASSERT_GE(next, 0) << part;
        dir = next;
    }
    close(dir);
}

// A mount point of 5,000 bytes (longer than a path the kernel takes in one
// call), blanks in it written as \040, arrives whole and is measured; two
// such points that differ only at their end stay two rows.
TEST(FilesystemsFamily, MountPointOf5000Bytes) {
    std::string point;
    // One round adds a slash and a name of 199 + 12 + 37 = 248 bytes, below the usual limit of 255
    // for one name. Twenty rounds make 20 * 249 = 4,980 bytes; the slash and 19 times z below fill
    // up to exactly 5,000.
    while (point.size() < 5000 - 250) {
        point += '/';
        point.append(199, 'd').append(" with blanks").append(37, 'e');
    }
    point += '/';
    point.append(5000 - point.size(), 'z');
    ASSERT_EQ(point.size(), 5000u);
    // The two points share their first 4,999 bytes. Were they cut anywhere before the end, they
    // would be the same point, the later mount would hide the earlier, and the default selection
    // would give two rows instead of three.
    std::string other = point;
    other.back() = 'y';
    auto escaped = [](std::string s) {
        // The search goes on from the place just replaced; the new text has no blank in it, so
        // nothing is replaced twice. The 40 blanks of the point grow by three bytes each, which
        // makes 5,120 bytes in the table.
        for (size_t at = s.find(' '); at != std::string::npos; at = s.find(' ', at)) s.replace(at, 1, "\\040");
        return s;
    };
    const fixture_tree tree;
    tree.write("proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:2 / " + escaped(point) +
                                          " rw - ext4 /dev/sda2 rw\n3 1 8:3 / " + escaped(other) +
                                          " rw - ext4 /dev/sda3 rw\n");
    // Only the first of the two long points gets its folders; that is why the other row ends in
    // ENOENT below.
    make_folders(tree.root(), point);
    auto handle = sampled_ext(tree.root(), CORVANE_EXT_FILESYSTEMS);
    ASSERT_TRUE(handle);
    const auto rows = mounts_of(handle.get());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(field(rows[1].mount_point), point);
    EXPECT_EQ(rows[1].usage, CORVANE_EXT_USAGE_MEASURED) << strerror(rows[1].usage_error);
    EXPECT_EQ(field(rows[2].mount_point), other);
    EXPECT_EQ(rows[2].usage, CORVANE_EXT_USAGE_FAILED);  // no such folder
    EXPECT_EQ(rows[2].usage_error, ENOENT);
}

// An absolute link on the way to a mount point stays below the root.
TEST(FilesystemsFamily, LinksStayBelowTheRoot) {
    const fixture_tree tree;
    tree.write("proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:2 / /data rw - ext4 /dev/sda2 rw\n");
    tree.symlink("data", "/proc");  // the real /proc, were it followed from /
    auto handle = sampled_ext(tree.root(), CORVANE_EXT_FILESYSTEMS);
    ASSERT_TRUE(handle);
    const auto rows = mounts_of(handle.get());
    ASSERT_EQ(rows.size(), 2u);
    // The link's target is looked up from the tree's root, so /data has to give the figures of the
    // tree's own proc folder, which exists because the table was written into it.
    struct statvfs proc_fs {};
    ASSERT_EQ(statvfs(tree.path("proc").c_str(), &proc_fs), 0);
    ASSERT_EQ(rows[1].usage, CORVANE_EXT_USAGE_MEASURED);
    EXPECT_EQ(rows[1].size_bytes, uint64_t{proc_fs.f_blocks} * proc_fs.f_frsize);  // the tree's, not procfs's 0
    EXPECT_NE(rows[1].size_bytes, 0u);
}

// The walk used without openat2 resolves as the kernel's RESOLVE_IN_ROOT
// does: both on the same paths of a tree of links.
TEST(FilesystemsFamily, WalkInTheRootAgreesWithOpenat2) {
    // The links cover the ways out of a tree: absolute targets, which start again at the tree's
    // root, and more .. steps than there are folders, which stop at that root. From /real,
    // ../../../real/inner therefore ends at /real/inner. The loop has to end in an error on both
    // sides.
    const fixture_tree tree;
    tree.mkdir("real/inner");
    tree.write("real/file", "x");
    tree.symlink("abs", "/real");
    tree.symlink("rel", "real");
    tree.symlink("real/up", "../../../real/inner");
    tree.symlink("loop", "loop");
    tree.symlink("escape", "/proc/self");
    const char *paths[] = {"/real",      "/real/inner", "/abs/inner", "/rel/inner/..", "/../../real",
                           "/real/up",   "/abs/up/..",  "/loop",      "/missing",      "/real/file/x",
                           "/escape",    "/",           "",           "//real//inner/"};
    const int root = open(tree.root().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        // Zeroed first, because the kernel refuses a call with unknown bits or with a mode that
        // does not belong to the flags.
        open_how how{};
        how.flags = O_PATH;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        // Called by number, so no wrapper in the C library is needed. The kernel refuses an empty
        // path with ENOENT, so it is given "." there, while the walk gets the empty text itself:
        // for the walk, empty means the root.
        const int kernel = static_cast<int>(syscall(SYS_openat2, root, *path != '\0' ? path : ".", &how, sizeof how));
        if (kernel < 0 && errno == ENOSYS) GTEST_SKIP() << "no openat2 to compare with";
        // Saved at once, since the walk makes system calls of its own that may overwrite errno.
        const int kernel_errno = kernel < 0 ? errno : 0;
        const int walked = corvane::kernel::open_in_root_by_walk(root, path);
        const int walked_errno = walked < 0 ? errno : 0;
        EXPECT_EQ(walked_errno, kernel_errno) << strerror(walked_errno) << " / " << strerror(kernel_errno);
        if (kernel >= 0 && walked >= 0) {
            // Two descriptors lead to the same file exactly when inode and device both agree;
            // inode numbers alone repeat across file systems.
            struct stat a {}, b {};
            ASSERT_EQ(fstat(kernel, &a), 0);
            ASSERT_EQ(fstat(walked, &b), 0);
            EXPECT_EQ(a.st_ino, b.st_ino);
            EXPECT_EQ(a.st_dev, b.st_dev);
        }
        if (kernel >= 0) close(kernel);
        if (walked >= 0) close(walked);
    }
    close(root);
}

TEST(FilesystemsFamily, DamagedTableIsUnreadable) {
    // Each damage starts from the intact host tree. The lambdas capture nothing and so convert to
    // plain function pointers. The binary content is built with its length, 5, because it starts
    // with a zero byte that would otherwise end the text at once.
    struct case_ {
        const char *what;
        void (*damage)(const fixture_tree &);
        std::string reason;
    } cases[] = {
        {"missing", [](const fixture_tree &t) { t.remove("proc/self/mountinfo"); }, strerror(ENOENT)},
        {"a directory", [](const fixture_tree &t) { t.remove("proc/self/mountinfo"); t.mkdir("proc/self/mountinfo"); },
         strerror(EISDIR)},
        {"empty", [](const fixture_tree &t) { t.write("proc/self/mountinfo", ""); }, "no mounts in it"},
        {"binary", [](const fixture_tree &t) { t.write("proc/self/mountinfo", std::string("\0\x01\x02\n\xff", 5)); },
         "no mounts in it"},
    };
    for (const auto &c : cases) {
        const fixture_tree tree("ext-filesystems-host");
        c.damage(tree);
        auto handle = open_ext(tree.root(), CORVANE_EXT_FILESYSTEMS);
        ASSERT_TRUE(handle);
        // A family that cannot be read does not fail the sample. The sample returns 0, and the
        // trouble is found in the family's own status and message.
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0) << c.what;
        EXPECT_EQ(corvane_ext_family_status(handle.get(), CORVANE_EXT_FAMILY_FILESYSTEMS), CORVANE_EXT_UNREADABLE)
            << c.what;
        // The message is the full path, root included, then a colon and the reason: the system's
        // text where a call failed, or "no mounts in it" where the file was read but no line
        // parsed.
        EXPECT_EQ(std::string(corvane_ext_family_error(handle.get(), CORVANE_EXT_FAMILY_FILESYSTEMS)),
                  tree.root() + "/proc/self/mountinfo: " + c.reason);
        EXPECT_EQ(corvane_ext_mount_count(handle.get()), 0u);
        corvane_ext_mount row{};
        EXPECT_EQ(corvane_ext_get_mount_row(handle.get(), 0, &row, sizeof row), -ENODATA);
    }
}

// ------------------------------------------------ network file systems
//
// A statvfs that blocks for the mount points under /net/ while the test
// holds them, and answers at once for the others.

struct blocking_server {
    // Guards all the fields below, which the test's thread and the library's workers both use.
    std::mutex lock;
    std::condition_variable changed;
    // What the blocked calls wait on: set by hold(), cleared by release(). It outlasts a single
    // test, so a test sets the state it needs at its start.
    bool holding = false;
    std::set<std::string> held = {};  // the points to hold; empty: every one under /net/
    // Calls inside the wait at this moment, which tells how many workers are really stuck and not
    // merely alive.
    int blocked_now = 0;
    // The paths asked since the last hold(), in order, including those answered at once.
    std::vector<std::string> asked;
};
// Global because the replacement is a plain function without a context argument, and because calls
// that are still blocked go on using it after their handle is closed.
blocking_server g_server;

// Takes the place of the library's measuring call for local mounts too, so no figure in these
// tests comes from a real file system. It is called from several threads at once.
int blocking_statvfs(int, const char *path, struct statvfs *out) {
    std::unique_lock<std::mutex> hold(g_server.lock);
    // Noted before any wait, so a call that is stuck can already be seen in the list.
    g_server.asked.emplace_back(path);
    const bool held = strncmp(path, "/net/", 5) == 0 && (g_server.held.empty() || g_server.held.count(path) != 0);
    if (held) {
        g_server.blocked_now++;
        // Waiting gives the lock back, so several calls can be blocked together and the test can
        // read the counters meanwhile. The limit of 60 s ends the wait even if release() is not
        // reached. When nothing is held any more, the condition is true at once and there is no
        // wait.
        g_server.changed.wait_for(hold, std::chrono::seconds(60), [] { return !g_server.holding; });
        g_server.blocked_now--;
    }
    *out = {};
    // The figures all differ, so two fields mixed up would show. In bytes, the size is 1000 * 4096
    // = 4,096,000, the free space 2,457,600 and the available space 2,048,000.
    out->f_blocks = 1000;
    out->f_bfree = 600;
    out->f_bavail = 500;
    out->f_frsize = 4096;
    out->f_files = 100;
    out->f_ffree = 40;
    return 0;
}

// Must come before the sample that is to block. An empty set holds all points under /net/; to hold
// none, call release() instead.
void hold(std::set<std::string> points) {
    std::lock_guard<std::mutex> g(g_server.lock);
    g_server.holding = true;
    g_server.held = std::move(points);
    g_server.asked.clear();
}

void release() {
    {
        std::lock_guard<std::mutex> g(g_server.lock);
        g_server.holding = false;
    }
    // All waiters are woken, since up to four workers may be blocked. The lock is given back
    // first, so they do not wake just to wait for it.
    g_server.changed.notify_all();
}

int threads_of_this_process() {
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dir != nullptr && readdir(dir) != nullptr) n++;
    if (dir != nullptr) closedir(dir);
    // The folder has one entry per thread, plus "." and "..", which are taken off.
    return n - 2;
}

// Waits (at most 10 s) until the process has n threads.
bool threads_become(int n) {
    // A thread ends some time after it is told to and leaves the list later still, so the count is
    // polled, 1,000 times with 10 ms between.
    for (int i = 0; i < 1000; i++) {
        if (threads_of_this_process() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct network_handle {
    // Declared before handle and so destroyed after it: the tree is still there while the handle
    // closes.
    fixture_tree tree{"ext-filesystems-network"};
    corvane::test::ext_handle handle;
    explicit network_handle(uint64_t mounts, uint64_t timeout_ms = 200) {
        auto options = ext_options(tree.root().c_str(), CORVANE_EXT_FILESYSTEMS);
        options.mounts = mounts;
        options.network_fs_timeout_ms = timeout_ms;
        handle = open_ext(options);
        // Done before the first sample, so the real statvfs is not used at all.
        if (handle) corvane::ext::replace_filesystem_measure(handle.get(), blocking_statvfs);
    }
    // Samples; the usage of each row by mount point, and the time it took.
    std::map<std::string, int> sample(double *seconds = nullptr) {
        // A steady clock, so that setting the system's time during the run cannot change the
        // measured duration.
        const auto start = std::chrono::steady_clock::now();
        // An assertion that leaves the function cannot be used here, because the function returns
        // a value.
        EXPECT_EQ(corvane_ext_sample(handle.get()), 0);
        if (seconds != nullptr)
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::map<std::string, int> usage;
        for (const auto &r : mounts_of(handle.get())) usage[r.mount_point] = r.usage;
        return usage;
    }
};

// Times below are against a statvfs that blocks for a minute and a time
// limit of seconds: far apart, also under valgrind.
TEST(NetworkFilesystems, MeasuredOnlyWhenAsked) {
    // All network points would block if asked, so a library that asked them without the bit would
    // miss the time limit below or show up in the list of asked paths.
    hold({});
    network_handle h(0);
    ASSERT_TRUE(h.handle);
    double took = 0;
    const auto usage = h.sample(&took);
    // Released before the checks, so a check that ends the test does not leave the points held for
    // the tests that follow.
    release();
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(usage.at("/"), CORVANE_EXT_USAGE_MEASURED);
    for (const char *point : {"/net/a", "/net/b", "/net/c", "/net/d", "/net/e"})
        EXPECT_EQ(usage.at(point), CORVANE_EXT_USAGE_NETWORK_NOT_ASKED) << point;
    std::lock_guard<std::mutex> g(g_server.lock);
    EXPECT_EQ(g_server.asked, std::vector<std::string>{"/"});
}

TEST(NetworkFilesystems, AnsweringOnesAreMeasuredInAWorker) {
    // Clears whatever an earlier test left held, since g_server is shared by all of them.
    release();
    const int before = threads_of_this_process();
    network_handle h(CORVANE_EXT_MOUNTS_MEASURE_NETWORK);
    ASSERT_TRUE(h.handle);
    for (int i = 0; i < 3; i++) {
        const auto usage = h.sample();
        for (const auto &[point, u] : usage) EXPECT_EQ(u, CORVANE_EXT_USAGE_MEASURED) << point;
    }
    const auto rows = mounts_of(h.handle.get());
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[1].size_bytes, 1000u * 4096);
    EXPECT_EQ(rows[1].free_bytes, 600u * 4096);
    EXPECT_EQ(rows[1].available_bytes, 500u * 4096);
    EXPECT_EQ(rows[1].files, 100u);
    EXPECT_EQ(rows[1].files_free, 40u);
    // Three samples of five network mounts add one thread in total, so the worker is used again
    // rather than started for each sample or mount.
    EXPECT_EQ(threads_of_this_process(), before + 1);  // one worker, kept
    h.handle.reset();
    // The worker ends on its own time after the close, hence a wait and not a single count.
    EXPECT_TRUE(threads_become(before));
}

// One server stops answering: the sample ends at the time limit, the next
// one does not wait for it again and measures the others through another
// worker; once it answers, all is measured and no thread is left over.
TEST(NetworkFilesystems, OneThatDoesNotAnswer) {
    const int before = threads_of_this_process();
    hold({"/net/a"});
    network_handle h(CORVANE_EXT_MOUNTS_MEASURE_NETWORK, 2000);
    ASSERT_TRUE(h.handle);
    double took = 0;
    auto usage = h.sample(&took);
    // The sample uses up its whole limit of 2 s; 1.99 leaves room for rounding.
    EXPECT_GE(took, 1.99);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(usage.at("/"), CORVANE_EXT_USAGE_MEASURED);
    // All five time out although one server is silent: a single worker takes them in turn and is
    // stuck at /net/a, so the other four are not reached in time.
    for (const char *point : {"/net/a", "/net/b", "/net/c", "/net/d", "/net/e"})
        EXPECT_EQ(usage.at(point), CORVANE_EXT_USAGE_TIMED_OUT) << point;

    usage = h.sample(&took);
    // Well below the 2 s limit, which shows that this sample did not wait through it again.
    EXPECT_LT(took, 1.5);  // no wait for the one still blocked
    EXPECT_EQ(usage.at("/net/a"), CORVANE_EXT_USAGE_STILL_WAITING);
    for (const char *point : {"/net/b", "/net/c", "/net/d", "/net/e"})
        EXPECT_EQ(usage.at(point), CORVANE_EXT_USAGE_MEASURED) << point;
    // The worker stuck in /net/a and the second one that measured the rest.
    EXPECT_EQ(threads_of_this_process(), before + 2);

    release();
    bool answered = false;
    // The blocked call returns shortly after the release, at no fixed moment, so samples are
    // repeated until its answer is taken up. Until then the row may still say that it is waiting.
    for (int i = 0; i < 100 && !answered; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answered = h.sample().at("/net/a") == CORVANE_EXT_USAGE_MEASURED;
    }
    EXPECT_TRUE(answered);
    usage = h.sample();
    for (const auto &[point, u] : usage) EXPECT_EQ(u, CORVANE_EXT_USAGE_MEASURED) << point;
    EXPECT_EQ(threads_of_this_process(), before + 2);
    h.handle.reset();
    EXPECT_TRUE(threads_become(before));
}

// Every server stops answering: each blocked call holds one worker, at
// most four; then the others have no worker. Closing the handle does not
// wait for them, and the blocked threads end once their calls return.
TEST(NetworkFilesystems, ThreadsStayBoundedAndEndAfterClose) {
    const int before = threads_of_this_process();
    hold({});
    // Held by pointer so that the handle can be closed in the middle of the test while its calls
    // are still blocked.
    auto h = std::make_unique<network_handle>(CORVANE_EXT_MOUNTS_MEASURE_NETWORK, 100);
    ASSERT_TRUE(h->handle);
    std::map<std::string, int> usage;
    // Each of the first four samples loses one more worker: the first to /net/a, the second to
    // /net/b, then c and d. From the fifth on all four are stuck and /net/e finds none, and the
    // sixth shows that this state lasts.
    for (int i = 0; i < 6; i++) usage = h->sample();
    for (const char *point : {"/net/a", "/net/b", "/net/c", "/net/d"})
        EXPECT_EQ(usage.at(point), CORVANE_EXT_USAGE_STILL_WAITING) << point;
    EXPECT_EQ(usage.at("/net/e"), CORVANE_EXT_USAGE_NO_WORKER);
    EXPECT_EQ(usage.at("/"), CORVANE_EXT_USAGE_MEASURED);
    EXPECT_EQ(threads_of_this_process(), before + 4);
    {
        // The lock lives in a block of its own: release() and the blocked calls need it later.
        std::lock_guard<std::mutex> g(g_server.lock);
        EXPECT_EQ(g_server.blocked_now, 4);
    }
    const auto start = std::chrono::steady_clock::now();
    h.reset();
    // The blocked calls last up to 60 s, so a close that joined their threads would go far past
    // these 5 s.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(threads_of_this_process(), before + 4);  // still blocked
    // Needed for the last check: unreleased calls could run to the end of their 60 s, longer than
    // the 10 s threads_become allows.
    release();
    EXPECT_TRUE(threads_become(before));
}

// -------------------------------------------------------------- this host

// findmnt's raw list writes unsafe bytes as \xHH.
std::string unhex(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // An escape has four characters: \x20 becomes a blank. The bound makes sure both digits
        // are there, and a backslash without them is copied as it stands. The step of 3 and the
        // loop's own step together pass over all four.
        if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct findmnt_row {
    std::string target, fstype, source, maj_min, vfs_options, fs_options, fsroot;
    uint64_t parent;
};

std::map<uint64_t, findmnt_row> findmnt_rows() {
    std::map<uint64_t, findmnt_row> rows;
    std::istringstream lines(
        needed_output("findmnt --raw --noheadings --output ID,PARENT,MAJ:MIN,FSTYPE,VFS-OPTIONS,FS-OPTIONS,FSROOT,TARGET"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        uint64_t id = 0;
        findmnt_row r;
        // Splitting at blanks works because the raw format writes blanks inside a value as \x20.
        // The order of the reads has to match the order of the columns in the command.
        f >> id >> r.parent >> r.maj_min >> r.fstype >> r.vfs_options >> r.fs_options >> r.fsroot >> r.target;
        r.fstype = unhex(r.fstype);
        r.fsroot = unhex(r.fsroot);
        r.target = unhex(r.target);
        rows[id] = r;
    }
    return rows;
}

TEST(FilesystemsFamily, AgreesWithFindmntOnThisHost) {
    auto options = ext_options("/", CORVANE_EXT_FILESYSTEMS);
    options.mounts = CORVANE_EXT_MOUNTS_EVERY;
    auto handle = open_ext(options);
    ASSERT_TRUE(handle);
    // Listed before and after the sample. A mount found in both lists was there during the sample,
    // so a difference in its row cannot come from a mount that had just appeared or gone.
    const auto before = findmnt_rows();
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    const auto rows = mounts_of(handle.get());
    const auto after = findmnt_rows();
    ASSERT_FALSE(rows.empty());
    size_t compared = 0;
    for (const auto &r : rows) {
        if (before.count(r.mount_id) == 0 || after.count(r.mount_id) == 0) continue;  // came or went meanwhile
        const findmnt_row &f = before.at(r.mount_id);
        SCOPED_TRACE(f.target);
        compared++;
        EXPECT_EQ(field(r.mount_point), f.target);
        EXPECT_EQ(field(r.type), f.fstype);
        EXPECT_EQ(field(r.fs_root), f.fsroot);
        EXPECT_EQ(r.parent_id, f.parent);
        EXPECT_EQ(std::to_string(r.major) + ":" + std::to_string(r.minor), f.maj_min);
        EXPECT_EQ(field(r.mount_options), f.vfs_options);
        EXPECT_EQ(field(r.super_options), f.fs_options);
        EXPECT_EQ((r.flags & k_ro) != 0, corvane::ext::in_list(f.vfs_options.c_str(), "ro"));
    }
    // At most two rows may have been skipped: of 50 rows, 48 compared pass and 47 do not. The 2 is
    // added on this side because subtracting it from an unsigned size could wrap for a very short
    // table.
    EXPECT_GE(compared + 2, rows.size());
}

// What the mount point leads to, by statx's mount id: a visible mount is
// reached through its own point, a hidden one is not.
TEST(FilesystemsFamily, HiddenMountsAgreeWithStatxOnThisHost) {
    auto options = ext_options("/", CORVANE_EXT_FILESYSTEMS);
    options.mounts = CORVANE_EXT_MOUNTS_EVERY;
    auto handle = open_ext(options);
    ASSERT_TRUE(handle);
    ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
    for (const auto &r : mounts_of(handle.get())) {
        // Asking a network mount could block on a silent server, so these are passed over.
        if ((r.flags & k_network) != 0 || strcmp(r.type, "autofs") == 0) continue;
        struct statx sx {};
        if (statx(AT_FDCWD, r.mount_point, AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0) continue;
        // A kernel that does not know mount ids leaves the bit out of the mask and the id unset,
        // and comparing that id would be meaningless.
        ASSERT_NE(sx.stx_mask & STATX_MNT_ID, 0u) << "statx gives no mount id";
        // Checked in both directions: a visible mount must be what its point leads to, and a
        // hidden one must lead to some other mount.
        EXPECT_EQ(sx.stx_mnt_id == r.mount_id, (r.flags & k_hidden) == 0) << r.mount_point << " " << r.mount_id;
    }
}

struct df_row {
    uint64_t size, avail, itotal, ifree;
};

// df of one mount point, in bytes and inodes.
df_row df_of(const std::string &point) {
    // The point stands in single quotes for the shell, so the caller passes no point with such a
    // quote in it. The last line is taken to drop df's heading.
    std::istringstream out(needed_output("df -B1 --output=size,avail,itotal,iavail '" + point + "' | tail -n 1"));
    df_row r{};
    std::string size, avail, itotal, ifree;
    out >> size >> avail >> itotal >> ifree;
    // df prints a dash where a file system has no such count. The library gives 0 there, as
    // statvfs does.
    auto number = [](const std::string &s) { return s == "-" ? 0 : std::stoull(s); };
    r = {number(size), number(avail), number(itotal), number(ifree)};
    return r;
}

// Each measured mount of the default selection against df, taken just
// before and after: the size and inode count as df gives them, the free
// figures within what changed meanwhile.
TEST(FilesystemsFamily, AgreesWithDfOnThisHost) {
    auto handle = sampled_ext("/", CORVANE_EXT_FILESYSTEMS);
    ASSERT_TRUE(handle);
    const auto rows = mounts_of(handle.get());
    size_t compared = 0;
    for (const auto &r : rows) {
        if (r.usage != CORVANE_EXT_USAGE_MEASURED || strchr(r.mount_point, '\'') != nullptr) continue;
        SCOPED_TRACE(r.mount_point);
        const df_row before = df_of(r.mount_point);
        // Sampled anew for each mount, so the library's figures fall between the two df runs.
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        corvane_ext_mount now{};
        const auto again = mounts_of(handle.get());
        for (const auto &a : again)
            if (a.mount_id == r.mount_id) now = a;
        const df_row after = df_of(r.mount_point);
        EXPECT_EQ(now.size_bytes, before.size);
        EXPECT_EQ(now.files, before.itotal);
        // 64 * 2^20 = 67,108,864 bytes. With 10 GiB available before and 9 GiB after, figures from
        // 64 MiB below 9 GiB to 64 MiB above 10 GiB pass.
        const uint64_t slack = 64ull << 20;  // other builds write meanwhile
        EXPECT_LE(now.available_bytes, std::max(before.avail, after.avail) + slack);
        // The slack is added to our figure rather than taken from df's, since an unsigned
        // difference would wrap on a nearly full disk.
        EXPECT_GE(now.available_bytes + slack, std::min(before.avail, after.avail));
        EXPECT_LE(now.files_free, std::max(before.ifree, after.ifree) + 10000);
        EXPECT_GE(now.files_free + 10000, std::min(before.ifree, after.ifree));
        compared++;
    }
    EXPECT_GT(compared, 0u);
}

// node_exporter's filesystem collector beside the default selection, with
// upstream's mount points (Debian's build leaves out /run, /mnt and
// /media too): the same mount points, the same sizes and inode counts.
TEST(FilesystemsFamily, AgreesWithNodeExporterOnThisHost) {
    // Finds a free port: the address is zeroed, so bind asks for port 0, the kernel picks one, and
    // getsockname tells which. The socket is closed afterwards because the exporter has to listen
    // on that port itself.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &len), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    close(probe);

    const std::string listen = "--web.listen-address=127.0.0.1:" + port;
    const std::string points =
        "--collector.filesystem.mount-points-exclude=^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|"
        "var/lib/containers/storage/.+)($|/)";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("prometheus-node-exporter", "prometheus-node-exporter", listen.c_str(), "--collector.disable-defaults",
               "--collector.filesystem", points.c_str(), static_cast<char *>(nullptr));
        // Reached only when the program could not be started. _exit skips the exit handlers and
        // output buffers that the child copied from the test process.
        _exit(127);
    }
    std::string metrics;
    // The exporter needs a moment before it listens, so it is asked up to 100 times. The text is
    // cleared on each try, so metrics holds a single answer.
    for (int i = 0; i < 100 && metrics.find("node_filesystem_size_bytes") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        FILE *pipe = popen(("curl -s --max-time 5 http://127.0.0.1:" + port + "/metrics").c_str(), "r");
        metrics.clear();
        char buf[4096];
        size_t n;
        while (pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0) metrics.append(buf, n);
        if (pipe != nullptr) pclose(pipe);
    }
    // Stopped and waited for before the assertion, so that a failure leaves no exporter running
    // and no zombie behind.
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_NE(metrics.find("node_filesystem_size_bytes"), std::string::npos) << "no answer from node_exporter";

    // node_filesystem_{size_bytes,files}{device="...",fstype="...",mountpoint="..."} value
    std::map<std::string, std::map<std::string, double>> theirs;
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);) {
        for (const char *name : {"node_filesystem_size_bytes{", "node_filesystem_files{"}) {
            // The line must start with the name. The brace is part of it so that a longer name
            // such as node_filesystem_files_free is not taken too.
            if (line.rfind(name, 0) != 0) continue;
            const size_t at = line.find("mountpoint=\"");
            ASSERT_NE(at, std::string::npos) << line;
            const size_t end = line.find('"', at + 12);
            // mountpoint=" is 12 characters long, so the value starts at at + 12 and ends before
            // the next quote. The number follows the last blank of the line, which holds even for
            // a mount point with blanks in it.
            theirs[line.substr(at + 12, end - at - 12)][name] = std::stod(line.substr(line.rfind(' ') + 1));
        }
    }
    auto handle = sampled_ext("/", CORVANE_EXT_FILESYSTEMS);
    ASSERT_TRUE(handle);
    std::set<std::string> ours;
    for (const auto &r : mounts_of(handle.get())) {
        if (r.usage != CORVANE_EXT_USAGE_MEASURED || strpbrk(r.mount_point, "\"\\\n") != nullptr) continue;
        ours.insert(r.mount_point);
        // Has to stop the test: the [] below would add a missing point to theirs, and the
        // comparison of the two sets at the end would then find it on both sides.
        ASSERT_EQ(theirs.count(r.mount_point), 1u) << r.mount_point;
        // The metric is a floating-point text, so our count is converted to the same type; both
        // sides then round alike above 2^53.
        EXPECT_EQ(static_cast<double>(r.size_bytes), theirs[r.mount_point]["node_filesystem_size_bytes{"])
            << r.mount_point;
        EXPECT_EQ(static_cast<double>(r.files), theirs[r.mount_point]["node_filesystem_files{"]) << r.mount_point;
    }
    std::set<std::string> their_points;
    for (const auto &[point, values] : theirs) their_points.insert(point);
    EXPECT_FALSE(ours.empty());
    // Points that only the exporter has appear here; the loop above looked at ours alone.
    EXPECT_EQ(ours, their_points);
}

}  // namespace

// Under a host's / mounted elsewhere, the table is its process 1's, whose
// mount points are named from that /; the reader's own is left alone.
TEST(FilesystemsFamily, MountsOfInitReadProcessOnesTable) {
    const fixture_tree tree("ext-filesystems-host");
    tree.write("proc/1/mountinfo",
               "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
               "2 1 8:2 / /data rw,relatime shared:2 - xfs /dev/sda2 rw\n");
    tree.mkdir("data");
    // The same tree holds two tables: 20 mounts for the reading process and 2 for process 1. The
    // row count tells which one was read. A first_id of 0 means that the rows are not looked at
    // further.
    for (const auto &[bits, first_id, count] : {std::tuple{uint64_t{CORVANE_EXT_MOUNTS_EVERY}, uint64_t{0}, size_t{20}},
                                                std::tuple{uint64_t{CORVANE_EXT_MOUNTS_EVERY | CORVANE_EXT_MOUNTS_OF_INIT},
                                                           uint64_t{1}, size_t{2}}}) {
        auto options = ext_options(tree.root().c_str(), CORVANE_EXT_FILESYSTEMS);
        options.mounts = bits;
        auto handle = open_ext(options);
        ASSERT_TRUE(handle);
        ASSERT_EQ(corvane_ext_sample(handle.get()), 0);
        const auto rows = mounts_of(handle.get());
        ASSERT_EQ(rows.size(), count);
        if (first_id != 0) {
            EXPECT_EQ(rows[0].mount_id, first_id);
            EXPECT_EQ(field(rows[1].mount_point), "/data");
            EXPECT_EQ(field(rows[1].type), "xfs");
            // Measured through the data folder made above: a point from process 1's table is
            // looked up below the same root as any other.
            EXPECT_EQ(rows[1].usage, CORVANE_EXT_USAGE_MEASURED);
        }
    }
}
