// Files of one record read with the short-read rule while signals keep
// arriving: each read is as whole as one taken to the end of the file.
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "signal_storm.h"

#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

using corvane::kernel::read_small_file;
using corvane::kernel::reread_small_file;
using corvane::kernel::unique_fd;
using corvane::kernel::record_end;
using corvane::test::signal_storm;

namespace {

// Lines of a file read into a buffer of 64 KiB, with either rule.
long line_count(const char *path, record_end end) {
    static char text[65536];
    // open(2) fails with EINTR under valgrind when a signal arrives: retried.
    if (!read_small_file(corvane::kernel::open_file(path, O_RDONLY), text, sizeof text, end)) return -1;
    return std::count(text, text + strlen(text), '\n');
}

TEST(FileReading, SignalsDoNotCutARecordShort) {
    // Files whose number of lines does not change from one read to the next.
    const char *const files[] = {"/proc/stat", "/proc/meminfo", "/proc/uptime", "/proc/loadavg",
                                 "/proc/sys/fs/file-nr", "/sys/class/net/lo/operstate"};
    const unsigned long before = signal_storm::delivered();
    for (const char *path : files) {
        SCOPED_TRACE(path);
        const long whole = line_count(path, record_end::zero_read);
        ASSERT_GT(whole, 0);
        int cut = 0;
        int reads = 0;
        {
            // 2,000 reads at least, more (bounded) until signals arrived
            // during them: on a loaded machine the storm starts late.
            const unsigned long file_start = signal_storm::delivered();
            const signal_storm storm(2000);
            for (; reads < 2000 || (reads < 200000 && signal_storm::delivered() - file_start < 20);
                 reads++)
                if (line_count(path, record_end::short_read) != whole) cut++;
        }
        EXPECT_EQ(cut, 0) << "of " << reads << " reads";
    }
    EXPECT_GT(signal_storm::delivered() - before, 100u) << "the storm barely ran";
}

// A descriptor kept open gives the record of now at each read from the
// start, and an error, never another process's figures, once its process
// has ended.
TEST(FileReading, KeptDescriptorsReadTheRecordOfNow) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
    const unique_fd kept(open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(kept);
    char first[4096], again[4096];
    ASSERT_TRUE(reread_small_file(kept.get(), first, sizeof first));
    ASSERT_TRUE(reread_small_file(kept.get(), again, sizeof again));
    EXPECT_EQ(std::string(first).substr(0, 20), std::string(again).substr(0, 20));
    EXPECT_EQ(std::string(first).find(std::to_string(child) + " ("), 0u) << first;

    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    errno = 0;
    EXPECT_FALSE(reread_small_file(kept.get(), again, sizeof again)) << again;
    EXPECT_EQ(errno, ESRCH);
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// A regular file rewritten in place is read anew from its start.
TEST(FileReading, KeptDescriptorsReadFromTheStart) {
    char path[] = "/tmp/corvane-reread-XXXXXX";
    const unique_fd file(mkstemp(path));
    ASSERT_TRUE(file);
    unlink(path);
    char text[64];
    ASSERT_EQ(pwrite(file.get(), "first value\n", 12, 0), 12);
    ASSERT_TRUE(reread_small_file(file.get(), text, sizeof text));
    EXPECT_STREQ(text, "first value\n");
    ASSERT_EQ(ftruncate(file.get(), 0), 0);
    ASSERT_EQ(pwrite(file.get(), "2\n", 2, 0), 2);
    ASSERT_TRUE(reread_small_file(file.get(), text, sizeof text));
    EXPECT_STREQ(text, "2\n");
    // A buffer smaller than the file holds its start.
    char small[2];
    ASSERT_TRUE(reread_small_file(file.get(), small, sizeof small));
    EXPECT_STREQ(small, "2");
}

}  // namespace
