/* corvane: host metrics for Linux, sampled on demand, behind a C ABI.
 *
 * Each corvane_collect() reads /proc and /sys once and rewrites the records
 * below in place. Copy them out with the accessors, read the globals, or take
 * the whole sample as one JSON text with corvane_get_snapshot_json().
 * Calls must not overlap: callers on several threads serialise them. */
#ifndef CORVANE_H
#define CORVANE_H

#include <stdint.h>

#if defined(__GNUC__)
#define CORVANE_API __attribute__((visibility("default")))
#define CORVANE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CORVANE_API
#define CORVANE_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define CORVANE_MAX_CORES 128
#define CORVANE_MAX_DISKS 64
#define CORVANE_MAX_NETS 64
#define CORVANE_ERROR_SIZE 1024

/* One logical CPU; row i describes the CPU the kernel numbers i.
 * Times are cumulative seconds since boot. */
typedef struct corvane_core_info {
    double user_seconds;      /* user mode, nice included */
    double system_seconds;
    double idle_seconds;      /* iowait included */
    double interrupt_seconds; /* hardware interrupts */
    double dpc_seconds;       /* soft interrupts */
    double usage_percent;     /* busy share over the last interval, 0..100 */
    uint32_t frequency_mhz;
} corvane_core_info;

typedef struct corvane_cpu_info {
    uint32_t core_count; /* leading rows of cores in the sample */
    corvane_core_info cores[CORVANE_MAX_CORES];
    double total_usage_percent;
} corvane_cpu_info;

typedef struct corvane_mem_info {
    uint64_t total_physical_bytes;
    uint64_t available_physical_bytes;
    uint64_t total_commit_bytes; /* commit limit */
    uint64_t committed_bytes;
    uint64_t pool_paged_bytes;    /* reclaimable slab */
    uint64_t pool_nonpaged_bytes; /* unreclaimable slab */
    uint64_t cache_bytes;         /* page cache and buffers */
    double memory_load_percent;
} corvane_mem_info;

/* One mounted file system. The I/O figures are host-wide. */
typedef struct corvane_disk_info {
    char name[64]; /* mount point */
    uint64_t total_bytes;
    uint64_t free_bytes; /* available to unprivileged users */
    uint64_t read_bytes_sec;
    uint64_t write_bytes_sec;
    uint32_t read_iops;
    uint32_t write_iops;
    double queue_length; /* requests in progress */
} corvane_disk_info;

typedef struct corvane_net_info {
    char name[128];
    uint64_t bytes_recv_sec;
    uint64_t bytes_sent_sec;
    uint64_t packets_recv_sec;
    uint64_t packets_sent_sec;
    uint64_t errors_in;  /* total since boot */
    uint64_t errors_out; /* total since boot */
    int32_t is_up;
} corvane_net_info;

typedef struct corvane_sys_info {
    uint64_t uptime_seconds;
    uint32_t process_count;
    uint32_t thread_count;
    uint32_t handle_count; /* allocated file handles */
    uint64_t context_switches_sec;
    uint64_t system_calls_sec; /* estimated as twice the context-switch rate */
} corvane_sys_info;

/* The latest sample. Rows from the counts on are not part of it. */
CORVANE_API extern corvane_cpu_info g_cpu_info;
CORVANE_API extern corvane_mem_info g_mem_info;
CORVANE_API extern corvane_disk_info g_disks[CORVANE_MAX_DISKS];
CORVANE_API extern int g_disk_count;
CORVANE_API extern corvane_net_info g_nets[CORVANE_MAX_NETS];
CORVANE_API extern int g_net_count;
CORVANE_API extern corvane_sys_info g_sys_info;
CORVANE_API extern int g_initialized; /* 1 while initialised */

/* Lifecycle. Each returns 0 on success, -1 on failure. */
CORVANE_API int corvane_init(void);
CORVANE_API int corvane_collect(void);
CORVANE_API void corvane_cleanup(void);

/* The text of the latest failure: "None" at load, "" after initialisation. */
CORVANE_API void corvane_set_error(const char *fmt, ...) CORVANE_PRINTF(1, 2);
CORVANE_API const char *corvane_last_error(void);

/* Copy the latest sample out; they initialise the library when needed. */
CORVANE_API int corvane_get_cpu(corvane_cpu_info *out);
CORVANE_API int corvane_get_memory(corvane_mem_info *out);
CORVANE_API int corvane_get_system(corvane_sys_info *out);
CORVANE_API int corvane_get_disks(corvane_disk_info *out, int max_count, int *out_count);
CORVANE_API int corvane_get_network(corvane_net_info *out, int max_count, int *out_count);

/* The whole latest sample as compact JSON, owned by the library and valid
 * until the next successful call or corvane_cleanup(); "{}" on failure. */
CORVANE_API const char *corvane_get_snapshot_json(void);

/* Platform backend, called by the functions above. */
CORVANE_API int corvane_platform_init(void);
CORVANE_API int corvane_platform_collect(void);
CORVANE_API void corvane_platform_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
