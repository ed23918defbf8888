// Files of one record read with the short-read rule while signals keep
// arriving: each read is as whole as one taken to the end of the file.
#include "kernel/file_reading.h"
#include "signal_storm.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using corvane::kernel::read_small_file;
using corvane::kernel::record_end;
using corvane::test::signal_storm;

namespace {

// Lines of a file read into a buffer of 64 KiB, with either rule.
long line_count(const char *path, record_end end) {
    static char text[65536];
    if (!read_small_file(open(path, O_RDONLY | O_CLOEXEC), text, sizeof text, end)) return -1;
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

}  // namespace
