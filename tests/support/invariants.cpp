#include "invariants.h"

#include "corvane.h"

#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace corvane::test {

namespace {

bool is_percent(double v) { return std::isfinite(v) && v >= 0.0 && v <= 100.0; }

template <size_t N>
bool terminated(const char (&name)[N]) {
    return memchr(name, '\0', N) != nullptr;
}

std::string describe(const char *what, double v) {
    char text[64];
    snprintf(text, sizeof text, " = %.17g", v);
    return what + std::string(text);
}

// A name that can stand as one entry of /sys/class/net; any other gets no
// state-file lookup, so its row reads as up.
bool is_entry_name(const char *name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

size_t table_rows(int count, int capacity) {
    if (count < 0) return 0;
    return static_cast<size_t>(count < capacity ? count : capacity);
}

size_t array_length(yyjson_val *obj, const char *key) {
    yyjson_val *arr = yyjson_obj_get(obj, key);
    return yyjson_is_arr(arr) ? yyjson_arr_size(arr) : static_cast<size_t>(-1);
}

// The real values the snapshot writes: those of the cores in use, the disk
// rows in use, the CPU and the memory record.
bool writes_a_non_finite_real() {
    const corvane_cpu_info &cpu = g_cpu_info;
    if (!std::isfinite(cpu.total_usage_percent) || !std::isfinite(g_mem_info.memory_load_percent))
        return true;
    for (uint32_t i = 0; i < cpu.core_count && i < CORVANE_MAX_CORES; i++) {
        const corvane_core_info &c = cpu.cores[i];
        for (const double v : {c.usage_percent, c.user_seconds, c.system_seconds, c.idle_seconds,
                               c.interrupt_seconds, c.dpc_seconds})
            if (!std::isfinite(v)) return true;
    }
    for (size_t i = 0; i < table_rows(g_disk_count, CORVANE_MAX_DISKS); i++)
        if (!std::isfinite(g_disks[i].queue_length)) return true;
    return false;
}

}  // namespace

std::string broken_record_invariant() {
    const corvane_cpu_info &cpu = g_cpu_info;
    if (cpu.core_count < 1 || cpu.core_count > CORVANE_MAX_CORES)
        return "core_count = " + std::to_string(cpu.core_count);
    if (!is_percent(cpu.total_usage_percent))
        return describe("total_usage_percent", cpu.total_usage_percent);
    for (uint32_t i = 0; i < cpu.core_count; i++)
        if (!is_percent(cpu.cores[i].usage_percent))
            return describe(("core " + std::to_string(i) + " usage_percent").c_str(),
                            cpu.cores[i].usage_percent);
    if (!is_percent(g_mem_info.memory_load_percent))
        return describe("memory_load_percent", g_mem_info.memory_load_percent);
    if (g_disk_count < 0 || g_disk_count > CORVANE_MAX_DISKS)
        return "g_disk_count = " + std::to_string(g_disk_count);
    if (g_net_count < 0 || g_net_count > CORVANE_MAX_NETS)
        return "g_net_count = " + std::to_string(g_net_count);
    for (int i = 0; i < g_disk_count; i++)
        if (!terminated(g_disks[i].name)) return "disk " + std::to_string(i) + " name unterminated";
    for (int i = 0; i < g_net_count; i++) {
        if (!terminated(g_nets[i].name)) return "net " + std::to_string(i) + " name unterminated";
        if (!is_entry_name(g_nets[i].name) && g_nets[i].is_up != 1)
            return "net " + std::to_string(i) + " \"" + g_nets[i].name +
                   "\" read a state file outside its directory";
    }
    return {};
}

std::string broken_snapshot_invariant(const char *json) {
    if (json == nullptr) return "snapshot is NULL";
    const bool must_fail = writes_a_non_finite_real();
    if (strcmp(json, "{}") == 0) {
        if (!must_fail) return std::string("snapshot failed: ") + corvane_last_error();
        if (strcmp(corvane_last_error(), "Failed to serialize yyjson document to string") != 0)
            return std::string("snapshot failed with the error text ") + corvane_last_error();
        return {};
    }
    if (must_fail) return "snapshot written although a real value is not finite";
    const std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)> doc(
        yyjson_read(json, strlen(json), 0), yyjson_doc_free);
    if (!doc) return "snapshot does not parse: " + std::string(json, strnlen(json, 200));
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    const size_t cores = array_length(yyjson_obj_get(root, "cpu"), "cores");
    const size_t want_cores = g_cpu_info.core_count < CORVANE_MAX_CORES ? g_cpu_info.core_count
                                                                       : CORVANE_MAX_CORES;
    if (cores != want_cores)
        return "snapshot has " + std::to_string(cores) + " cores for core_count " +
               std::to_string(g_cpu_info.core_count);
    if (array_length(root, "disks") != table_rows(g_disk_count, CORVANE_MAX_DISKS))
        return "snapshot disks differ from g_disk_count " + std::to_string(g_disk_count);
    if (array_length(root, "network") != table_rows(g_net_count, CORVANE_MAX_NETS))
        return "snapshot network differs from g_net_count " + std::to_string(g_net_count);
    return {};
}

}  // namespace corvane::test
