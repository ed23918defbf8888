// The companion library over file systems that are not the kernel's own:
// with reads that answer short and calls that fail with EINTR
// (interrupting_calls.h), every family gives what it gives without them, on
// every fixture tree, also through descriptors kept from the sample before.
#include "corvane_ext.h"
#include "ext_support.h"
#include "fixture_tree.h"
#include "interrupting_calls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace corvane::test;

// Every family's status and records after one sample, as text. A kept
// handle keeps descriptors on any file system and samples once before, so
// that the sample read through them.
std::string sample_text(const std::string &root, bool interrupted, bool kept = false) {
    const ext_handle handle = open_kept(root, corvane_ext_known_families(), kept ? 4096 : 0, true);
    if (!handle) return "not opened";
    if (kept && corvane_ext_sample(handle.get()) != 0) return "first sample failed";
    if (interrupted) interrupting_calls::start(root);
    const int rc = corvane_ext_sample(handle.get());
    interrupting_calls::stop();
    std::string text = "sample " + std::to_string(rc) + "\n";
    for (int family = 0; family < 64; family++)
        if ((corvane_ext_known_families() >> family & 1) != 0)
            text += std::to_string(family) + ": " +
                    std::to_string(corvane_ext_family_status(handle.get(), static_cast<corvane_ext_family>(family))) +
                    " " + text_or_null(corvane_ext_family_error(handle.get(), static_cast<corvane_ext_family>(family))) +
                    "\n";
    corvane_ext_load load{};
    if (corvane_ext_get_load(handle.get(), &load, sizeof load) == 0) text += "load " + record_bytes(load);
    corvane_ext_cpu cpu{};
    if (corvane_ext_get_cpu(handle.get(), &cpu, sizeof cpu) == 0) text += "cpu " + record_bytes(cpu);
    corvane_ext_cpu_times times{};
    if (corvane_ext_get_cpu_total(handle.get(), &times, sizeof times) == 0) text += "total " + record_bytes(times);
    for (size_t i = 0; i < corvane_ext_cpu_core_count(handle.get()); i++)
        if (corvane_ext_get_cpu_core(handle.get(), i, &times, sizeof times) == 0) text += "core " + record_bytes(times);
    corvane_ext_memory memory{};
    if (corvane_ext_get_memory(handle.get(), &memory, sizeof memory) == 0) text += "memory " + record_bytes(memory);
    corvane_ext_vmstat vmstat{};
    if (corvane_ext_get_vmstat(handle.get(), &vmstat, sizeof vmstat) == 0) text += "vmstat " + record_bytes(vmstat);
    for (int resource = CORVANE_EXT_PRESSURE_CPU; resource <= CORVANE_EXT_PRESSURE_IRQ; resource++) {
        corvane_ext_pressure pressure{};
        if (corvane_ext_get_pressure(handle.get(), resource, &pressure, sizeof pressure) == 0)
            text += "pressure " + record_bytes(pressure);
    }
    corvane_ext_host host{};
    if (corvane_ext_get_host(handle.get(), &host, sizeof host) == 0) {
        text += "host " + text_or_null(host.hostname) + " " + text_or_null(host.release) + " " +
                text_or_null(host.version) + " " + text_or_null(host.machine) + "\n";
        host.hostname = host.release = host.version = host.machine = nullptr;
        text += record_bytes(host);
    }
    return text + disk_rows_text(handle.get()) + interface_rows_text(handle.get());
}

TEST(ExtInterruptedCalls, EveryFixtureTreeGivesTheSameRecords) {
    const std::vector<std::string> fixtures = fixture_names();
    ASSERT_GE(fixtures.size(), 10u);
    for (const std::string &fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const fixture_tree tree(fixture);
        const std::string plain = sample_text(tree.root(), false);
        EXPECT_EQ(sample_text(tree.root(), true), plain);
        EXPECT_EQ(sample_text(tree.root(), true, true), plain) << "through kept descriptors";
    }
    EXPECT_GT(interrupting_calls::interrupted(), 10 * fixtures.size()) << "few calls interrupted";
    EXPECT_GT(interrupting_calls::shortened(), 10 * fixtures.size()) << "few reads shortened";
}

}  // namespace
