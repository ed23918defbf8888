// Opening handles of the companion library in tests.
#pragma once

#include "command_output.h"
#include "corvane_ext.h"
#include "ext/handle.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

struct handle_closer {
    void operator()(corvane_ext *handle) const { corvane_ext_close(handle); }
};
using ext_handle = std::unique_ptr<corvane_ext, handle_closer>;

// A handle with these options; empty (with rc set) when open fails.
inline ext_handle open_ext(const corvane_ext_options &options, int *rc = nullptr) {
    corvane_ext *handle = nullptr;
    const int result = corvane_ext_open(&options, &handle);
    if (rc != nullptr) *rc = result;
    return ext_handle(handle);
}

// Options naming root (which must outlive them) and the families.
inline corvane_ext_options ext_options(const char *root, uint64_t families) {
    corvane_ext_options options{};
    options.size = sizeof options;
    options.root = root;
    options.families = families;
    return options;
}

// A handle over root for the families; empty (with rc set) when open fails.
inline ext_handle open_ext(const std::string &root, uint64_t families, int *rc = nullptr) {
    return open_ext(ext_options(root.c_str(), families), rc);
}

// Every row of a table of the handle's last sample: count rows
// (corvane_ext_disk_count, ...), each copied by get (corvane_ext_get_disk_row,
// ...); a copy that fails fails the test.
template <typename Row>
std::vector<Row> rows_of(corvane_ext *handle, size_t (*count)(const corvane_ext *),
                         int (*get)(const corvane_ext *, size_t, Row *, size_t)) {
    std::vector<Row> rows(count(handle));
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(get(handle, i, &rows[i], sizeof rows[i]), 0) << corvane_ext_error(handle);
    return rows;
}

// A handle over root for the families, sampled once; empty (the failure
// recorded) when it cannot be opened or sampled.
inline ext_handle sampled_ext(const std::string &root, uint64_t families) {
    ext_handle handle = open_ext(root, families);
    if (!handle) {
        ADD_FAILURE() << "cannot open a handle over " << root;
    } else if (const int rc = corvane_ext_sample(handle.get()); rc != 0) {
        ADD_FAILURE() << "sample: " << rc << " " << corvane_ext_error(handle.get());
        handle.reset();
    }
    return handle;
}

// A handle that keeps up to `kept` descriptors between samples, also on file
// systems other than procfs and sysfs when any_filesystem is set (so that
// fixture trees take the kept path); empty when open fails.
inline ext_handle open_kept(const std::string &root, uint64_t families, uint64_t kept, bool any_filesystem) {
    corvane_ext_options options = ext_options(root.c_str(), families);
    options.kept_descriptors = kept;
    ext_handle handle = open_ext(options);
    if (handle && any_filesystem) handle->kept.keep_on_any_filesystem();
    return handle;
}

// A record's bytes in hex, for comparing whole records as text.
template <typename T>
std::string record_bytes(const T &record) {
    std::string text;
    const auto *p = reinterpret_cast<const unsigned char *>(&record);
    for (size_t i = 0; i < sizeof record; i++) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02x", p[i]);
        text += hex;
    }
    return text + "\n";
}

inline std::string text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// The block-device and interface rows of the last sample as text: every
// field, the strings by their text.
inline std::string disk_rows_text(corvane_ext *handle) {
    std::string text;
    for (corvane_ext_disk row : rows_of(handle, corvane_ext_disk_count, corvane_ext_get_disk_row)) {
        text += "disk " + text_or_null(row.name) + " ";
        row.name = nullptr;
        text += record_bytes(row);
    }
    return text;
}

inline std::string interface_rows_text(corvane_ext *handle) {
    std::string text;
    for (corvane_ext_interface row : rows_of(handle, corvane_ext_interface_count, corvane_ext_get_interface_row)) {
        text += "interface " + text_or_null(row.name) + " " + text_or_null(row.address) + " ";
        row.name = row.address = nullptr;
        text += record_bytes(row);
    }
    return text;
}

// Every family's status and message, and every record and row of the last
// sample as text (the strings by their text).
inline std::string records_text(corvane_ext *handle) {
    std::string text;
    for (int family = 0; family < 64; family++)
        if ((corvane_ext_known_families() >> family & 1) != 0)
            text += std::to_string(family) + ": " +
                    std::to_string(corvane_ext_family_status(handle, static_cast<corvane_ext_family>(family))) +
                    " " + text_or_null(corvane_ext_family_error(handle, static_cast<corvane_ext_family>(family))) +
                    "\n";
    corvane_ext_load load{};
    if (corvane_ext_get_load(handle, &load, sizeof load) == 0) text += "load " + record_bytes(load);
    corvane_ext_cpu cpu{};
    if (corvane_ext_get_cpu(handle, &cpu, sizeof cpu) == 0) text += "cpu " + record_bytes(cpu);
    corvane_ext_cpu_times times{};
    if (corvane_ext_get_cpu_total(handle, &times, sizeof times) == 0) text += "total " + record_bytes(times);
    for (size_t i = 0; i < corvane_ext_cpu_core_count(handle); i++)
        if (corvane_ext_get_cpu_core(handle, i, &times, sizeof times) == 0) text += "core " + record_bytes(times);
    corvane_ext_memory memory{};
    if (corvane_ext_get_memory(handle, &memory, sizeof memory) == 0) text += "memory " + record_bytes(memory);
    corvane_ext_vmstat vmstat{};
    if (corvane_ext_get_vmstat(handle, &vmstat, sizeof vmstat) == 0) text += "vmstat " + record_bytes(vmstat);
    for (int resource = CORVANE_EXT_PRESSURE_CPU; resource <= CORVANE_EXT_PRESSURE_IRQ; resource++) {
        corvane_ext_pressure pressure{};
        if (corvane_ext_get_pressure(handle, resource, &pressure, sizeof pressure) == 0)
            text += "pressure " + record_bytes(pressure);
    }
    corvane_ext_host host{};
    if (corvane_ext_get_host(handle, &host, sizeof host) == 0) {
        text += "host " + text_or_null(host.hostname) + " " + text_or_null(host.release) + " " +
                text_or_null(host.version) + " " + text_or_null(host.machine) + "\n";
        host.hostname = host.release = host.version = host.machine = nullptr;
        text += record_bytes(host);
    }
    return text + disk_rows_text(handle) + interface_rows_text(handle);
}
// The cgroup family's record, io rows and pressure of the last sample as
// text: every field, the strings by their text, and the family's status.
inline std::string cgroup_text(corvane_ext *handle) {
    std::string text = "status " + std::to_string(corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_CGROUP)) + "\n";
    corvane_ext_cgroup record{};
    if (corvane_ext_get_cgroup(handle, &record, sizeof record) != 0) return text + "no record\n";
    text += "cgroup " + text_or_null(record.path) + " " + text_or_null(record.memory_folder) + " " +
            text_or_null(record.cpu_folder) + " " + text_or_null(record.cpuset_cpus) + " ";
    record.path = record.memory_folder = record.cpu_folder = record.cpuset_cpus = nullptr;
    text += record_bytes(record);
    for (corvane_ext_cgroup_io row : rows_of(handle, corvane_ext_cgroup_io_count, corvane_ext_get_cgroup_io_row)) {
        text += "io " + text_or_null(row.device) + " ";
        row.device = nullptr;
        text += record_bytes(row);
    }
    for (int resource = 0; resource < 4; resource++) {
        corvane_ext_pressure pressure{};
        text += "pressure " + std::to_string(corvane_ext_get_cgroup_pressure(handle, resource, &pressure, sizeof pressure)) +
                " " + record_bytes(pressure);
    }
    return text;
}

// What of the cgroup record does not move between samples while the
// process stays where it is: the bits, the group, its limits, the host's.
inline std::string cgroup_settled_text(corvane_ext *handle) {
    corvane_ext_cgroup r{};
    if (corvane_ext_get_cgroup(handle, &r, sizeof r) != 0) return "no record";
    // the throttled share is there once a period has passed
    std::string text = std::to_string(r.present & ~CORVANE_EXT_CGROUP_THROTTLED_SHARE) + " " + text_or_null(r.path) +
                       " " + text_or_null(r.memory_folder) +
                       " " + text_or_null(r.cpu_folder) + " " + text_or_null(r.cpuset_cpus);
    for (const uint64_t v : {r.memory_limit_bytes, r.memory_high_bytes, r.swap_limit_bytes, r.cpu_quota_us,
                             r.cpu_period_us, r.pids_max, r.online_cpu_count, r.memtotal_bytes,
                             static_cast<uint64_t>(r.version), static_cast<uint64_t>(r.lxcfs)}) {
        text += ' ';  // appended, not " " + ...: GCC 12's -Wrestrict misreads that at -O3
        text += std::to_string(v);
    }
    return text;
}

// Descriptors this process has open now.
inline size_t open_descriptors() {
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') n++;
    closedir(dir);
    return n - 1;  // not the listing's own
}

// This test executable's path; "" when it cannot be read.
inline std::string own_executable() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// Runs command, which starts this executable again (in namespaces of its
// own) with one test selected, and expects that run to pass that test.
inline void expect_rerun_passes(const std::string &command) {
    std::string output;
    const bool exited_0 = command_output(command + " 2>&1", output);
    EXPECT_TRUE(exited_0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Whether this run is a test's case run again in namespaces of its own
// (by rerun_current_test).
inline bool in_own_namespaces() { return getenv("CORVANE_KEPT_IN_NAMESPACE") != nullptr; }

// Runs the current test again, alone, in this executable started through
// launcher ("unshare --net"; a `sh -c` launcher gets the executable as $0
// and the filter as $1), and expects that run to pass.
inline void rerun_current_test(const std::string &launcher) {
    const std::string self = own_executable();
    ASSERT_FALSE(self.empty());
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    expect_rerun_passes("CORVANE_KEPT_IN_NAMESPACE=1 " + launcher + " " + self + " --gtest_filter=" +
                        test->test_suite_name() + "." + test->name());
}

// The output lines of /usr/bin/python3 -c code; false when it did not run
// or failed (psutil comes from Debian's python3-psutil).
inline bool python_lines(const std::string &code, std::vector<std::string> &lines) {
    return command_lines("/usr/bin/python3 -c '" + code + "'", lines);
}

}  // namespace corvane::test
