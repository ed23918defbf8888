// Public interface: lifecycle, last-error text, accessors and the JSON snapshot.
// Knows nothing of Linux; reaches the platform only through corvane_platform_*.
#include "corvane.h"

#include <yyjson.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
CORVANE_API corvane_cpu_info g_cpu_info;
CORVANE_API corvane_mem_info g_mem_info;
CORVANE_API corvane_disk_info g_disks[CORVANE_MAX_DISKS];
CORVANE_API int g_disk_count;
CORVANE_API corvane_net_info g_nets[CORVANE_MAX_NETS];
CORVANE_API int g_net_count;
CORVANE_API corvane_sys_info g_sys_info;
CORVANE_API int g_initialized;
}

namespace {

char s_last_error[CORVANE_ERROR_SIZE] = "None";
char *s_json_buffer;
constexpr const char *k_empty_json = "{}";

// Rows of a table that the snapshot may read, whatever the loading program
// wrote into the exported count.
int clamp_count(int count, int capacity) {
    if (count < 0) return 0;
    return count < capacity ? count : capacity;
}

// Length of a well-formed UTF-8 sequence at s (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 if none starts there.
size_t utf8_sequence(const unsigned char *s, size_t left) {
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left < len || s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i < len; i++)
        if ((s[i] & 0xC0) != 0x80) return 0;
    return len;
}

bool utf8_valid(const char *s, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    for (size_t i = 0; i < len;) {
        const size_t n = utf8_sequence(p + i, len - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Adds a name bounded by its array: referenced in place when it is valid
// UTF-8, else copied with each offending byte replaced by U+FFFD.
template <size_t N>
void add_name(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char (&name)[N]) {
    const size_t len = strnlen(name, N);
    if (utf8_valid(name, len)) {
        yyjson_mut_obj_add_strn(doc, obj, "name", name, len);
        return;
    }
    char fixed[N * 3];  // every byte may become the 3-byte U+FFFD
    size_t out = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(name);
    for (size_t i = 0; i < len;) {
        const size_t n = utf8_sequence(p + i, len - i);
        if (n == 0) {
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result): `fixed` is passed with its length
            memcpy(fixed + out, "\xEF\xBF\xBD", 3);
            out += 3;
            i++;
        } else {
            memcpy(fixed + out, name + i, n);
            out += n;
            i += n;
        }
    }
    yyjson_mut_obj_add_strncpy(doc, obj, "name", fixed, out);
}

void add_cpu(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    yyjson_mut_val *cpu = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, root, "cpu", cpu);
    yyjson_mut_obj_add_uint(doc, cpu, "core_count", g_cpu_info.core_count);
    yyjson_mut_obj_add_real(doc, cpu, "total_usage_percent", g_cpu_info.total_usage_percent);
    yyjson_mut_val *cores = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, cpu, "cores", cores);
    for (uint32_t i = 0; i < g_cpu_info.core_count && i < CORVANE_MAX_CORES; i++) {
        const corvane_core_info &c = g_cpu_info.cores[i];
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_uint(doc, o, "core", i);
        yyjson_mut_obj_add_real(doc, o, "usage_percent", c.usage_percent);
        yyjson_mut_obj_add_real(doc, o, "user_seconds", c.user_seconds);
        yyjson_mut_obj_add_real(doc, o, "system_seconds", c.system_seconds);
        yyjson_mut_obj_add_real(doc, o, "idle_seconds", c.idle_seconds);
        yyjson_mut_obj_add_real(doc, o, "interrupt_seconds", c.interrupt_seconds);
        yyjson_mut_obj_add_real(doc, o, "dpc_seconds", c.dpc_seconds);
        yyjson_mut_obj_add_uint(doc, o, "frequency_mhz", c.frequency_mhz);
        yyjson_mut_arr_append(cores, o);
    }
}

void add_memory(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    const corvane_mem_info &m = g_mem_info;
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, root, "memory", o);
    yyjson_mut_obj_add_uint(doc, o, "total_physical_bytes", m.total_physical_bytes);
    yyjson_mut_obj_add_uint(doc, o, "available_physical_bytes", m.available_physical_bytes);
    yyjson_mut_obj_add_uint(doc, o, "total_commit_bytes", m.total_commit_bytes);
    yyjson_mut_obj_add_uint(doc, o, "committed_bytes", m.committed_bytes);
    yyjson_mut_obj_add_uint(doc, o, "pool_paged_bytes", m.pool_paged_bytes);
    yyjson_mut_obj_add_uint(doc, o, "pool_nonpaged_bytes", m.pool_nonpaged_bytes);
    yyjson_mut_obj_add_uint(doc, o, "cache_bytes", m.cache_bytes);
    yyjson_mut_obj_add_real(doc, o, "memory_load_percent", m.memory_load_percent);
}

void add_disks(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, root, "disks", arr);
    const int n = clamp_count(g_disk_count, CORVANE_MAX_DISKS);
    for (int i = 0; i < n; i++) {
        const corvane_disk_info &d = g_disks[i];
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        add_name(doc, o, d.name);
        yyjson_mut_obj_add_uint(doc, o, "total_bytes", d.total_bytes);
        yyjson_mut_obj_add_uint(doc, o, "free_bytes", d.free_bytes);
        yyjson_mut_obj_add_uint(doc, o, "read_bytes_sec", d.read_bytes_sec);
        yyjson_mut_obj_add_uint(doc, o, "write_bytes_sec", d.write_bytes_sec);
        yyjson_mut_obj_add_uint(doc, o, "read_iops", d.read_iops);
        yyjson_mut_obj_add_uint(doc, o, "write_iops", d.write_iops);
        yyjson_mut_obj_add_real(doc, o, "queue_length", d.queue_length);
        yyjson_mut_arr_append(arr, o);
    }
}

void add_network(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, root, "network", arr);
    const int n = clamp_count(g_net_count, CORVANE_MAX_NETS);
    for (int i = 0; i < n; i++) {
        const corvane_net_info &d = g_nets[i];
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        add_name(doc, o, d.name);
        yyjson_mut_obj_add_uint(doc, o, "bytes_recv_sec", d.bytes_recv_sec);
        yyjson_mut_obj_add_uint(doc, o, "bytes_sent_sec", d.bytes_sent_sec);
        yyjson_mut_obj_add_uint(doc, o, "packets_recv_sec", d.packets_recv_sec);
        yyjson_mut_obj_add_uint(doc, o, "packets_sent_sec", d.packets_sent_sec);
        yyjson_mut_obj_add_uint(doc, o, "errors_in", d.errors_in);
        yyjson_mut_obj_add_uint(doc, o, "errors_out", d.errors_out);
        yyjson_mut_obj_add_sint(doc, o, "is_up", d.is_up);
        yyjson_mut_arr_append(arr, o);
    }
}

void add_system(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    const corvane_sys_info &s = g_sys_info;
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, root, "system", o);
    yyjson_mut_obj_add_uint(doc, o, "uptime_seconds", s.uptime_seconds);
    yyjson_mut_obj_add_uint(doc, o, "process_count", s.process_count);
    yyjson_mut_obj_add_uint(doc, o, "thread_count", s.thread_count);
    yyjson_mut_obj_add_uint(doc, o, "handle_count", s.handle_count);
    yyjson_mut_obj_add_uint(doc, o, "context_switches_sec", s.context_switches_sec);
    yyjson_mut_obj_add_uint(doc, o, "system_calls_sec", s.system_calls_sec);
}

// Copies one record out, initialising the library first when needed.
template <typename T>
int copy_record(T *out, const T &record, const char *message) {
    if (out == nullptr) {
        corvane_set_error("%s", message);
        return -1;
    }
    if (g_initialized == 0 && corvane_collect() != 0) return -1;
    memcpy(out, &record, sizeof record);
    return 0;
}

template <typename T, size_t N>
int copy_table(T *out, int max_count, int *out_count, const T (&table)[N], const int &count,
               const char *message) {
    if (max_count <= 0 || out_count == nullptr || out == nullptr) {
        corvane_set_error("%s", message);
        return -1;
    }
    if (g_initialized == 0 && corvane_collect() != 0) return -1;
    int n = clamp_count(count, static_cast<int>(N));
    if (n > max_count) n = max_count;
    if (n > 0) memcpy(out, table, sizeof(T) * static_cast<size_t>(n));
    *out_count = n;
    return 0;
}

}  // namespace

extern "C" {

CORVANE_API int corvane_init(void) {
    if (g_initialized != 0) return 0;
    s_last_error[0] = '\0';
    if (corvane_platform_init() != 0) return -1;
    g_initialized = 1;  // before the first sample, so it goes straight to the platform
    (void)corvane_collect();
    return 0;
}

CORVANE_API int corvane_collect(void) {
    if (g_initialized == 0 && corvane_init() != 0) return -1;
    return corvane_platform_collect();
}

CORVANE_API void corvane_cleanup(void) {
    corvane_platform_cleanup();
    free(s_json_buffer);
    s_json_buffer = nullptr;
    memset(&g_cpu_info, 0, sizeof g_cpu_info);
    memset(&g_mem_info, 0, sizeof g_mem_info);
    memset(g_disks, 0, sizeof g_disks);
    g_disk_count = 0;
    memset(g_nets, 0, sizeof g_nets);
    g_net_count = 0;
    memset(&g_sys_info, 0, sizeof g_sys_info);
    g_initialized = 0;
}

CORVANE_API void corvane_set_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(s_last_error, sizeof s_last_error, fmt, args);
    va_end(args);
}

CORVANE_API const char *corvane_last_error(void) { return s_last_error; }

CORVANE_API int corvane_get_cpu(corvane_cpu_info *out) {
    return copy_record(out, g_cpu_info, "corvane_get_cpu: NULL pointer provided");
}

CORVANE_API int corvane_get_memory(corvane_mem_info *out) {
    return copy_record(out, g_mem_info, "corvane_get_memory: NULL pointer provided");
}

CORVANE_API int corvane_get_system(corvane_sys_info *out) {
    return copy_record(out, g_sys_info, "corvane_get_system: NULL pointer provided");
}

CORVANE_API int corvane_get_disks(corvane_disk_info *out, int max_count, int *out_count) {
    return copy_table(out, max_count, out_count, g_disks, g_disk_count,
                      "corvane_get_disks: Invalid arguments");
}

CORVANE_API int corvane_get_network(corvane_net_info *out, int max_count, int *out_count) {
    return copy_table(out, max_count, out_count, g_nets, g_net_count,
                      "corvane_get_network: Invalid arguments");
}

CORVANE_API const char *corvane_get_snapshot_json(void) {
    if (g_initialized == 0 && corvane_collect() != 0) return k_empty_json;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (doc == nullptr) {
        corvane_set_error("Failed to allocate yyjson document");
        return k_empty_json;
    }
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_uint(doc, root, "timestamp", static_cast<uint64_t>(time(nullptr)));
    add_cpu(doc, root);
    add_memory(doc, root);
    add_disks(doc, root);
    add_network(doc, root);
    add_system(doc, root);
    size_t len = 0;
    char *text = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
    yyjson_mut_doc_free(doc);
    if (text == nullptr) {
        corvane_set_error("Failed to serialize yyjson document to string");
        return k_empty_json;
    }
    free(s_json_buffer);
    s_json_buffer = text;
    return s_json_buffer;
}

}  // extern "C"
