// The cycle on file systems that are not the kernel's own (a fixture tree on
// tmpfs, FUSE, NFS): reads may answer short before a file's end, and open,
// stat and the like may fail with EINTR while signals arrive. This
// executable replaces those calls with ones that do both, and the fast path
// must still give what the plain path gives without them.
#include "corvane.h"
#include "corvane_backend.h"
#include "fake_clock.h"
#include "kernel_tree.h"
#include "records_copy.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// While on: every other call of open, openat, fstatat, faccessat, statvfs
// and fstatfs fails with EINTR (its retry then succeeds), and a read of a
// file below the root hands out at most k_short_read bytes.
std::atomic<bool> s_on;
char s_root[4096];
constexpr size_t k_short_read = 7;
std::atomic<unsigned long> s_calls;
std::atomic<unsigned long> s_interrupted;
std::atomic<unsigned long> s_shortened;

bool interrupt_now() {
    if (!s_on || s_calls++ % 2 != 0) return false;
    s_interrupted++;
    errno = EINTR;
    return true;
}

bool below_root(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const long n = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const size_t root_len = strlen(s_root);
    return root_len > 0 && strncmp(target, s_root, root_len) == 0 && target[root_len] == '/';
}

template <typename F>
F *real(const char *name) {
    return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count) {
    static auto *const next = real<ssize_t(int, void *, size_t)>("read");
    if (s_on && count > k_short_read && below_root(fd)) {
        count = k_short_read;
        s_shortened++;
    }
    return next(fd, buf, count);
}

extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t) { return read(fd, buf, count); }

extern "C" int openat(int dir, const char *path, int flags, ...) {
    static auto *const next = real<int(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (interrupt_now()) return -1;
    return next(dir, path, flags, mode);
}

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return openat(AT_FDCWD, path, flags, mode);
}

extern "C" int __open_2(const char *path, int flags) { return openat(AT_FDCWD, path, flags); }
extern "C" int __openat_2(int dir, const char *path, int flags) { return openat(dir, path, flags); }

extern "C" int fstatat(int dir, const char *path, struct stat *st, int flags) noexcept {
    static auto *const next = real<int(int, const char *, struct stat *, int)>("fstatat");
    return interrupt_now() ? -1 : next(dir, path, st, flags);
}

extern "C" int faccessat(int dir, const char *path, int mode, int flags) noexcept {
    static auto *const next = real<int(int, const char *, int, int)>("faccessat");
    return interrupt_now() ? -1 : next(dir, path, mode, flags);
}

extern "C" int statvfs(const char *path, struct statvfs *fs) noexcept {
    static auto *const next = real<int(const char *, struct statvfs *)>("statvfs");
    return interrupt_now() ? -1 : next(path, fs);
}

extern "C" int fstatfs(int fd, struct statfs *fs) noexcept {
    static auto *const next = real<int(int, struct statfs *)>("fstatfs");
    return interrupt_now() ? -1 : next(fd, fs);
}

namespace {

using namespace corvane::test;
using corvane::backend::cycle_path;

class InterruptedCalls : public ::testing::Test {
protected:
    void TearDown() override {
        s_on = false;
        corvane::backend::set_cycle_path(cycle_path::fast);
        corvane_cleanup();
        fake_clock::stop();
    }
    // Two cycles a fake second apart from a fresh start, on one path, with
    // short reads and interrupted calls or without.
    static records two_cycles(cycle_path path, bool interrupted) {
        corvane::backend::set_cycle_path(path);
        corvane_cleanup();
        fake_clock::start();
        corvane_platform_init();
        for (int i = 0; i < 2; i++) {
            fake_clock::advance(1.0);
            s_on = interrupted;
            corvane_platform_collect();
            s_on = false;
        }
        return without_free_space(copy_records());
    }
};

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(CORVANE_FIXTURES))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(InterruptedCalls, EveryFixtureTreeGivesThePlainRecords) {
    const std::vector<std::string> fixtures = fixture_names();
    ASSERT_GE(fixtures.size(), 10u);
    for (const std::string &fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const kernel_tree tree(fixture);
        const std::string root = std::filesystem::canonical(tree.root()).string();
        snprintf(s_root, sizeof s_root, "%s", root.c_str());
        const records plain = two_cycles(cycle_path::plain, false);
        EXPECT_EQ(differing_records(two_cycles(cycle_path::fast, true), plain), "") << "fast path";
        EXPECT_EQ(differing_records(two_cycles(cycle_path::plain, true), plain), "") << "plain path";
    }
    EXPECT_GT(s_interrupted.load(), 20 * fixtures.size()) << "few calls interrupted";
    EXPECT_GT(s_shortened.load(), 20 * fixtures.size()) << "few reads shortened";
}

}  // namespace
