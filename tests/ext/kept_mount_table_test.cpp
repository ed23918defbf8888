// Mount tables read through a descriptor kept between samples (the
// file-system family's mountinfo, the host family's proc/mounts, the cgroup
// family's mountinfo) give what the plain path gives: as real mounts change
// in a mount namespace of the test's own (`unshare --mount --propagation
// private`, as root), also where poll(2) reports no change (a folder above
// a mount point renamed, superblock options changed by fsconfig(2) or by a
// remount in another namespace); in a forked child, in another mount
// namespace it enters and under another root; over every fixture tree; and
// on this host under a storm of signals.
#include "ext/handle.h"
#include "ext/host.h"
#include "ext/kept_mount_table.h"
#include "ext_support.h"
#include "kernel/unique_fd.h"
#include "fixture_tree.h"
#include "signal_storm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using corvane::test::ext_handle;
using corvane::test::open_kept;

constexpr uint64_t k_families = CORVANE_EXT_FILESYSTEMS | CORVANE_EXT_HOST | CORVANE_EXT_CGROUP | CORVANE_EXT_MEMORY;

// Every mount row as text, every field; the usage figures only of mounts
// below own (the test's tmpfs mounts, which stand still: other file
// systems fill and empty while the test runs).
std::string mount_rows_text(corvane_ext *handle, const std::string &own) {
    std::string text;
    for (corvane_ext_mount row : corvane::test::rows_of(handle, corvane_ext_mount_count, corvane_ext_get_mount_row)) {
        using corvane::test::text_or_null;
        const std::string point = text_or_null(row.mount_point);
        text += "mount " + point + " " + text_or_null(row.source) + " " + text_or_null(row.type) + " " +
                text_or_null(row.fs_root) + " " + text_or_null(row.mount_options) + " " +
                text_or_null(row.super_options) + " ";
        row.mount_point = row.source = row.type = row.fs_root = row.mount_options = row.super_options = nullptr;
        if (own.empty() || point.rfind(own, 0) != 0)
            row.size_bytes = row.free_bytes = row.available_bytes = row.files = row.files_free = 0;
        text += corvane::test::record_bytes(row);
    }
    return text;
}

int threads_from(corvane_ext *handle) {
    const auto *host = static_cast<const corvane::ext::host_family *>(handle->slots[CORVANE_EXT_FAMILY_HOST].state);
    return host != nullptr ? static_cast<int>(host->threads_from) : -1;
}

// The figures of whole files kept that stand still on this host: the
// memory's total, the most file handles.
std::string whole_files_text(corvane_ext *handle) {
    corvane_ext_memory memory{};
    corvane_ext_host host{};
    corvane_ext_get_memory(handle, &memory, sizeof memory);
    corvane_ext_get_host(handle, &host, sizeof host);
    return "memory " + std::to_string(memory.total) + " file handles at most " + std::to_string(host.file_handles_max) +
           "\n";
}

// A sample of the families as text.
std::string families_text(corvane_ext *handle, const std::string &own) {
    if (corvane_ext_sample(handle) != 0) return "sample failed";
    return mount_rows_text(handle, own) + "threads from " + std::to_string(threads_from(handle)) + "\ncgroup " +
           corvane::test::cgroup_settled_text(handle) + "\n" + whole_files_text(handle);
}

// A kept handle and a plain one over this host's root.
struct kept_pair {
    ext_handle plain = open_kept("/", k_families, 0, false);
    ext_handle kept = open_kept("/", k_families, 4096, false);

    // Whether both give the same, the kept handle sampled first and twice
    // (the second from what the first kept); the difference to out.
    bool agree(const std::string &own, std::string &out) const {
        const std::string first = families_text(kept.get(), own);
        const std::string second = families_text(kept.get(), own);
        const std::string want = families_text(plain.get(), own);
        if (first == want && second == want) return true;
        out = "plain:\n" + want + "kept:\n" + first + "kept again:\n" + second;
        return false;
    }
};

// A tmpfs of the test's own, the folder of the mounts the test makes,
// unmounted with all below it and removed when it goes, also on failure.
class scratch_mounts {
public:
    scratch_mounts() {
        char name[] = "/tmp/corvane-kept-mounts-XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        dir_ = name;
        if (mount("corvane-scratch", name, "tmpfs", 0, "size=1m") != 0) dir_.clear();
    }
    ~scratch_mounts() {
        for (const std::string &path : bound_) umount2(path.c_str(), MNT_DETACH);
        if (proc_mounted_) umount2("/proc", MNT_DETACH);
        if (dir_.empty()) return;
        umount2(dir_.c_str(), MNT_DETACH);
        rmdir(dir_.c_str());
    }
    scratch_mounts(const scratch_mounts &) = delete;
    scratch_mounts &operator=(const scratch_mounts &) = delete;

    bool made() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    bool folder(const std::string &rel) const {
        std::error_code ec;
        std::filesystem::create_directories(path(rel), ec);
        return !ec;
    }
    bool tmpfs(const std::string &rel, const char *options) const {
        return folder(rel) && mount("corvane-test", path(rel).c_str(), "tmpfs", 0, options) == 0;
    }
    // A procfs that hides other users' processes over /proc.
    bool hiding_procfs() {
        proc_mounted_ = mount("proc", "/proc", "proc", 0, "hidepid=2") == 0;
        return proc_mounted_;
    }
    // Unmounted as a runtime does it (lazily): the kept handle keeps files
    // of it open until its next sample.
    bool procfs_gone() {
        proc_mounted_ = umount2("/proc", MNT_DETACH) != 0;
        return !proc_mounted_;
    }
    // A file of the test's own bound over the kernel's file at path (as
    // LXCFS binds its meminfo), unbound when this goes.
    bool bound_over(const std::string &path, const std::string &text) {
        const std::string file = this->path("over-" + std::to_string(bound_.size()));
        FILE *out = fopen(file.c_str(), "w");
        if (out == nullptr) return false;
        const bool written = fputs(text.c_str(), out) >= 0;
        if (fclose(out) != 0 || !written || mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        bound_.push_back(path);
        return true;
    }
    bool unbound() {
        bool all = true;
        for (const std::string &path : bound_) all = umount2(path.c_str(), 0) == 0 && all;
        bound_.clear();
        return all;
    }

private:
    std::string dir_;
    bool proc_mounted_ = false;
    std::vector<std::string> bound_;
};

// A superblock option of the mount at path changed through fsconfig(2)
// (poll(2) of the mount table reports none).
bool reconfigure(const std::string &path, const char *key, const char *value) {
    const int fd = fspick(AT_FDCWD, path.c_str(), FSPICK_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsconfig(fd, FSCONFIG_SET_STRING, key, value, 0) == 0 &&
                    fsconfig(fd, FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0) == 0;
    close(fd);
    return ok;
}

// Runs fn in a forked child; its exit status (127 when it did not exit).
int in_child(const std::function<int()> &fn) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(fn());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 127;
    return WEXITSTATUS(status);
}

// The superblock of the mount at path remounted read-only with options by a process
// in another mount namespace (a copy of this one, sharing its superblocks).
bool remount_elsewhere(const std::string &path, const char *options) {
    return in_child([&] {
               return unshare(CLONE_NEWNS) == 0 &&
                              mount(nullptr, path.c_str(), nullptr, MS_REMOUNT, options) == 0
                          ? 0
                          : 1;
           }) == 0;
}

// In a child: the kept and plain handles agree there, the rows holding
// what must be seen (and not what must not); 0 when so, the difference
// on stderr otherwise.
int child_agrees(const kept_pair &handles, const std::string &own, const std::string &seen,
                 const std::string &unseen) {
    std::string difference;
    if (!handles.agree(own, difference)) {
        fprintf(stderr, "%s", difference.c_str());
        return 1;
    }
    const std::string rows = mount_rows_text(handles.kept.get(), own);
    if (!seen.empty() && rows.find("mount " + seen + " ") == std::string::npos) return 2;
    if (!unseen.empty() && rows.find("mount " + unseen) != std::string::npos) return 3;
    return 0;
}

void mounts_change_between_samples() {
    scratch_mounts scratch;
    ASSERT_TRUE(scratch.made()) << "cannot mount a tmpfs of the test's own";
    const kept_pair handles;
    ASSERT_TRUE(handles.plain && handles.kept);
    const std::string own = scratch.dir();
    const std::string a = scratch.path("a");
    using step = std::function<bool()>;
    const std::pair<const char *, step> steps[] = {
        {"as it is", [] { return true; }},
        {"a tmpfs mounted", [&] { return scratch.tmpfs("a", "size=1m"); }},
        {"bound elsewhere",
         [&] { return scratch.folder("b") && mount(a.c_str(), scratch.path("b").c_str(), nullptr, MS_BIND, nullptr) == 0; }},
        {"mounted over", [&] { return scratch.tmpfs("a", "size=2m"); }},
        {"the top one unmounted", [&] { return umount2(a.c_str(), 0) == 0; }},
        {"remounted read-only",
         [&] { return mount(nullptr, a.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m") == 0; }},
        {"the bind mount made writable on its own",
         [&] { return mount(nullptr, scratch.path("b").c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0; }},
        {"moved",
         [&] {
             return scratch.folder("c") &&
                    mount(scratch.path("b").c_str(), scratch.path("c").c_str(), nullptr, MS_MOVE, nullptr) == 0;
         }},
        {"a mount below a folder", [&] { return scratch.tmpfs("p/m", "size=1m"); }},
        {"the folder above it renamed",
         [&] { return rename(scratch.path("p").c_str(), scratch.path("q").c_str()) == 0; }},
        {"a bind of a folder of a tmpfs",
         [&] {
             return scratch.folder("q/m/in") && scratch.folder("d") &&
                    mount(scratch.path("q/m/in").c_str(), scratch.path("d").c_str(), nullptr, MS_BIND, nullptr) == 0;
         }},
        {"that folder renamed in its file system",
         [&] { return rename(scratch.path("q/m/in").c_str(), scratch.path("q/m/out").c_str()) == 0; }},
        {"read-write again", [&] { return mount(nullptr, a.c_str(), nullptr, MS_REMOUNT, "size=1m") == 0; }},
        {"a superblock option changed by fsconfig", [&] { return reconfigure(a, "size", "3m"); }},
        {"remounted read-only from another namespace", [&] { return remount_elsewhere(a, "size=4m"); }},
        {"a file bound over /proc/meminfo",
         [&] { return scratch.bound_over("/proc/meminfo", "MemTotal:       1234 kB\nMemFree:         100 kB\n"); }},
        {"a file bound over /proc/sys/fs/file-nr", [&] { return scratch.bound_over("/proc/sys/fs/file-nr", "7 0 99\n"); }},
        {"both unbound", [&] { return scratch.unbound(); }},
        {"a procfs hiding processes over /proc", [&] { return scratch.hiding_procfs(); }},
        {"its hidepid option cleared by fsconfig", [] { return reconfigure("/proc", "hidepid", "0"); }},
        {"that procfs unmounted", [&] { return scratch.procfs_gone(); }},
    };
    for (const auto &[what, change] : steps) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(change()) << strerror(errno);
        std::string difference;
        EXPECT_TRUE(handles.agree(own, difference)) << difference;
        EXPECT_GT(handles.kept->kept.used(), 0u);
    }

    // A forked child samples its own table, also after it moves, between
    // two samples, into a namespace of its own with a mount only that one
    // has, into the namespace the test was started in (unshare(1)'s, this
    // process's parent's), or to a root of its own.
    const auto after_its_own_sample = [&](const std::function<bool()> &move, const std::string &seen,
                                          const std::string &unseen) {
        return in_child([&] {
            std::string first;
            if (!handles.agree(own, first)) return 11;
            return move() ? child_agrees(handles, own, seen, unseen) : 10;
        });
    };
    EXPECT_EQ(after_its_own_sample([&] { return unshare(CLONE_NEWNS) == 0 && scratch.tmpfs("child", "size=1m"); },
                                   scratch.path("child"), ""),
              0)
        << "a mount of the child's namespace";
    std::string difference;
    EXPECT_TRUE(handles.agree(own, difference)) << "the parent after the child: " << difference;
    EXPECT_EQ(mount_rows_text(handles.kept.get(), own).find(scratch.path("child")), std::string::npos);
    const std::string outside = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    EXPECT_EQ(after_its_own_sample(
                  [&] {
                      const int ns = open(outside.c_str(), O_RDONLY | O_CLOEXEC);
                      return ns >= 0 && setns(ns, CLONE_NEWNS) == 0;
                  },
                  "", own),
              0)
        << "the outer namespace entered";
    EXPECT_EQ(after_its_own_sample([&] { return chdir(a.c_str()) == 0 && chroot(".") == 0; }, "", own), 0)
        << "a root of its own";
    EXPECT_TRUE(handles.agree(own, difference)) << "the parent at the end: " << difference;
}

TEST(KeptMountTables, MountsChangedBetweenSamples) {
    if (corvane::test::in_own_namespaces()) {
        mounts_change_between_samples();
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    corvane::test::rerun_current_test("unshare --mount --propagation private");
}

// The table's own report: a change once, to the process that keeps it
// (a child after fork(2) and one in another namespace open their own).
void reports_changes() {
    scratch_mounts scratch;
    ASSERT_TRUE(scratch.made());
    const corvane::kernel::unique_fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const corvane::ext::kernel_files files(root.get(), "");
    corvane::ext::descriptor_budget budget(1);
    corvane::ext::kept_mount_table table("proc/self/mountinfo", "proc/self");
    const auto read_through = [&] {
        std::string text;
        const int fd = table.open(files, budget);
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
        return text;
    };
    const auto fresh = [] { return corvane::test::read_text("/proc/self/mountinfo"); };
    EXPECT_FALSE(table.unchanged(files)) << "nothing read yet";
    EXPECT_EQ(read_through(), fresh());
    EXPECT_TRUE(table.kept());
    EXPECT_EQ(budget.used(), 1u);
    EXPECT_TRUE(table.unchanged(files));
    ASSERT_TRUE(scratch.tmpfs("a", "size=1m"));
    EXPECT_FALSE(table.unchanged(files)) << "mounted";
    EXPECT_TRUE(table.unchanged(files)) << "reported once";
    EXPECT_EQ(read_through(), fresh());
    EXPECT_EQ(in_child([&] { return table.unchanged(files) ? 1 : read_through() == fresh() ? 0 : 2; }), 0);
    // A child that reads its own, then enters a namespace of its own.
    EXPECT_EQ(in_child([&] {
                  if (read_through() != fresh() || !table.unchanged(files)) return 11;
                  if (unshare(CLONE_NEWNS) != 0 || !scratch.tmpfs("child", "size=1m")) return 10;
                  return table.unchanged(files) ? 1 : read_through() == fresh() ? 0 : 2;
              }),
              0);
    EXPECT_TRUE(table.unchanged(files)) << "the child's mounts are not this namespace's";
    table.release(budget);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(KeptMountTables, ReportChangesOnceToTheirOwnProcess) {
    if (corvane::test::in_own_namespaces()) {
        reports_changes();
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    corvane::test::rerun_current_test("unshare --mount --propagation private");
}

// Over every fixture tree with a mount table, the kept path forced on any
// file system gives the plain path's rows, and keeps no table: on tmpfs a
// table's poll(2) says nothing. (The host family keeps its file-nr.)
TEST(KeptMountTables, FixtureTreesGiveThePlainPathsRows) {
    int trees = 0;
    for (const std::string &name : corvane::test::fixture_names()) {
        const corvane::test::fixture_tree tree(name);
        if (!std::filesystem::exists(tree.path("proc/self/mountinfo")) && !std::filesystem::exists(tree.path("proc/mounts")))
            continue;
        SCOPED_TRACE(name);
        trees++;
        constexpr uint64_t families = CORVANE_EXT_FILESYSTEMS | CORVANE_EXT_HOST;
        const ext_handle plain = open_kept(tree.root(), families, 0, true);
        const ext_handle kept = open_kept(tree.root(), families, 4096, true);
        ASSERT_TRUE(plain && kept);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(families_text(kept.get(), tree.root()), families_text(plain.get(), tree.root()));
            const auto *host = static_cast<const corvane::ext::host_family *>(kept->slots[CORVANE_EXT_FAMILY_HOST].state);
            EXPECT_EQ(kept->kept.used(), host->file_nr ? 1u : 0u);
        }
        tree.write("proc/self/mountinfo", "");
        tree.write("proc/mounts", "");
        EXPECT_EQ(families_text(kept.get(), tree.root()), families_text(plain.get(), tree.root())) << "emptied";
    }
    EXPECT_GE(trees, 3);
}

// This host's tables, read through kept descriptors while a thread signals
// the sampling one every few microseconds, give the plain path's rows.
TEST(KeptMountTables, ThisHostUnderSignalsGivesThePlainPathsRows) {
    const kept_pair handles;
    ASSERT_TRUE(handles.plain && handles.kept);
    ASSERT_EQ(corvane_ext_sample(handles.kept.get()), 0);
    ASSERT_GT(handles.kept->kept.used(), 0u) << "no table kept on this host's procfs";
    const unsigned long signals_before = corvane::test::signal_storm::delivered();
    int agreed = 0;
    {
        const corvane::test::signal_storm storm;
        std::string difference;
        // A mount made or gone between the two samples is compared again.
        for (int i = 0; i < 200; i++) agreed += handles.agree("", difference) ? 1 : 0;
        EXPECT_GE(agreed, 190) << difference;
    }
    EXPECT_GT(corvane::test::signal_storm::delivered() - signals_before, 100u) << "few signals arrived";
    EXPECT_GT(handles.kept->kept.used(), 0u);
}

}  // namespace
