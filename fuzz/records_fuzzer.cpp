// The exported records and counts hold arbitrary bytes, as a loading program
// may leave them; the snapshot and every accessor must stay within the
// tables and agree with the counts.
#include "corvane.h"
#include "harness.h"
#include "input_bytes.h"
#include "invariants.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

int rows(int count, int capacity, int max_count) {
    const int clamped = count < 0 ? 0 : (count < capacity ? count : capacity);
    return clamped < max_count ? clamped : max_count;
}

template <typename T, typename F>
void check_table(F get, const T *table, int count, int capacity, int max_count, const char *what) {
    static T out[CORVANE_MAX_DISKS > CORVANE_MAX_NETS ? CORVANE_MAX_DISKS : CORVANE_MAX_NETS];
    int out_count = -7;
    const int rc = get(out, max_count, &out_count);
    if (max_count <= 0) {
        if (rc != -1) corvane::fuzz::require(std::string(what) + " accepted max_count <= 0", "");
        return;
    }
    const int want = rows(count, capacity, max_count);
    if (rc != 0 || out_count != want)
        corvane::fuzz::require(std::string(what) + " gave " + std::to_string(out_count) +
                                   " rows, not " + std::to_string(want),
                               "");
    if (want > 0 && memcmp(out, table, sizeof(T) * static_cast<size_t>(want)) != 0)
        corvane::fuzz::require(std::string(what) + " copied other bytes", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t pos = 0;
    const auto fill = [&](void *out, size_t n) { corvane::fuzz::fill_repeating(out, n, data, size, pos); };
    // The caller's table sizes first, then the records, the input repeated.
    int8_t sizes[2];
    fill(sizes, sizeof sizes);
    const int max_disks = sizes[0] % (CORVANE_MAX_DISKS + 1);
    const int max_nets = sizes[1] % (CORVANE_MAX_NETS + 1);
    fill(&g_disk_count, sizeof g_disk_count);
    fill(&g_net_count, sizeof g_net_count);
    fill(&g_cpu_info, sizeof g_cpu_info);
    fill(&g_mem_info, sizeof g_mem_info);
    fill(&g_sys_info, sizeof g_sys_info);
    fill(g_disks, sizeof g_disks);
    fill(g_nets, sizeof g_nets);
    g_initialized = 1;  // the accessors must not sample over the bytes

    const char *json = corvane_get_snapshot_json();
    corvane::fuzz::require(corvane::test::broken_snapshot_invariant(json), "of the snapshot");

    static corvane_cpu_info cpu;
    corvane_mem_info mem;
    corvane_sys_info sys;
    if (corvane_get_cpu(&cpu) != 0 || memcmp(&cpu, &g_cpu_info, sizeof cpu) != 0)
        corvane::fuzz::require("corvane_get_cpu did not copy the record", "");
    if (corvane_get_memory(&mem) != 0 || memcmp(&mem, &g_mem_info, sizeof mem) != 0)
        corvane::fuzz::require("corvane_get_memory did not copy the record", "");
    if (corvane_get_system(&sys) != 0 || memcmp(&sys, &g_sys_info, sizeof sys) != 0)
        corvane::fuzz::require("corvane_get_system did not copy the record", "");
    if (corvane_get_cpu(nullptr) != -1 || corvane_get_memory(nullptr) != -1 ||
        corvane_get_system(nullptr) != -1)
        corvane::fuzz::require("an accessor accepted NULL", "");
    check_table(corvane_get_disks, g_disks, g_disk_count, CORVANE_MAX_DISKS, max_disks,
                "corvane_get_disks");
    check_table(corvane_get_network, g_nets, g_net_count, CORVANE_MAX_NETS, max_nets,
                "corvane_get_network");
    corvane_cleanup();
    return 0;
}
