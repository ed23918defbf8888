// Directory listings: every entry arrives once, also while signals keep
// arriving (the kernel then hands out short answers before the end).
#include "kernel/listing.h"
#include "signal_storm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

using corvane::kernel::dirent_buffer;
using corvane::kernel::for_each_entry;
using corvane::test::signal_storm;

namespace {

// A directory of `count` subdirectories on tmpfs, removed at the end.
class tmpfs_directory {
public:
    explicit tmpfs_directory(int count) {
        char tmpl[] = "/dev/shm/corvane-listing-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (dir == nullptr) ADD_FAILURE() << "mkdtemp in /dev/shm failed";
        path_ = dir != nullptr ? dir : "/nonexistent";
        for (int i = 1; i <= count; i++) ::mkdir((path_ + "/" + std::to_string(i)).c_str(), 0700);
    }
    ~tmpfs_directory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    tmpfs_directory(const tmpfs_directory &) = delete;
    tmpfs_directory &operator=(const tmpfs_directory &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

dirent_buffer<65536> s_buffer;

std::set<std::string> list(const std::string &path) {
    std::set<std::string> names;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return names;
    for_each_entry(fd, s_buffer, [&names](const char *name) {
        EXPECT_TRUE(names.insert(name).second) << "listed twice: " << name;
    });
    close(fd);
    return names;
}

TEST(Listing, EveryEntryOnceInBuffersOfEverySize) {
    const tmpfs_directory dir(3000);
    const std::set<std::string> names = list(dir.path());
    EXPECT_EQ(names.size(), 3002u);  // with . and ..
    EXPECT_EQ(names.count("1"), 1u);
    EXPECT_EQ(names.count("3000"), 1u);

    // a buffer with room for a few entries only: many answers per listing
    dirent_buffer<512> small;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t count = 0;
    for_each_entry(fd, small, [&count](const char *) { count++; });
    close(fd);
    EXPECT_EQ(count, 3002u);
}

TEST(Listing, SignalsArrivingAllTheTimeLoseNoEntry) {
    const tmpfs_directory dir(6000);
    const unsigned long before = signal_storm::delivered();
    int short_listings = 0;
    int listings = 0;
    {
        // 200 listings at least, more (bounded) until signals arrived during
        // them: on a loaded machine the storm starts late.
        const signal_storm storm(20000);
        for (; listings < 200 || (listings < 20000 && signal_storm::delivered() - before < 200);
             listings++)
            if (list(dir.path()).size() != 6002u) short_listings++;
    }
    EXPECT_EQ(short_listings, 0) << "of " << listings << " listings";
    EXPECT_GT(signal_storm::delivered() - before, 100u) << "the storm barely ran";
}

}  // namespace
