/* corvane-ext: the host's figures as the kernel keeps them, family by
 * family, behind a handle.
 *
 * A handle reads the kernel files under its root directory (proc/ and sys/
 * below it) for the families it was opened with, on each
 * corvane_ext_sample(). It holds no rates and shares nothing with other
 * handles or with libcorvane; calls on one handle must not overlap (a caller
 * sharing a handle between threads locks it).
 *
 * Functions that can fail return 0 or a negative errno value and leave a
 * text in corvane_ext_error().
 *
 * Layouts grow at the end: a later minor release may append fields to the
 * structs below and bits to the masks, never move or remove one. Callers
 * pass the size of the struct they were compiled with: the library reads or
 * writes only what both sides know, zeroes what only the caller knows, and
 * each record says in its `present` mask which of its fields were measured.
 * A field whose bit is clear holds 0 and means "not available", never a
 * value. Strings that a record points to belong to the handle and stay valid
 * until its next sample or its close. */
#ifndef CORVANE_EXT_H
#define CORVANE_EXT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CORVANE_EXT_API __attribute__((visibility("default")))
#else
#define CORVANE_EXT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corvane_ext corvane_ext;

/* Families, numbered from 0 up; the bit of family F in a set is
 * UINT64_C(1) << F. */
typedef enum corvane_ext_family {
    CORVANE_EXT_FAMILY_LOAD = 0, /* /proc/loadavg */
    CORVANE_EXT_FAMILY_CGROUP = 8, /* the caller's own cgroup: limits and use */
    CORVANE_EXT_FAMILY_LAST_POSSIBLE = 63 /* no family: the highest number one may get */
} corvane_ext_family;

#define CORVANE_EXT_FAMILY_BIT(family) (UINT64_C(1) << (family))
#define CORVANE_EXT_LOAD CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_LOAD)
#define CORVANE_EXT_CGROUP CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_CGROUP)

/* What happened to a family in the last sample. */
typedef enum corvane_ext_status {
    CORVANE_EXT_NOT_ASKED = 0,  /* not in the handle's families, or no sample yet */
    CORVANE_EXT_READ = 1,       /* read; its records hold this sample */
    CORVANE_EXT_UNREADABLE = 2, /* its files could not be read or made no sense */
    CORVANE_EXT_UNSUPPORTED = 3 /* this kernel does not provide it */
} corvane_ext_status;

/* ------------------------------------------------------------------ handle */

typedef struct corvane_ext_options {
    size_t size;       /* sizeof(corvane_ext_options) as the caller knows it */
    const char *root;  /* folder holding proc/ and sys/; NULL: "/" */
    uint64_t families; /* set of CORVANE_EXT_* bits */
} corvane_ext_options;

/* The families this library knows. */
CORVANE_EXT_API uint64_t corvane_ext_known_families(void);

/* Opens a handle; *out is NULL on failure. Fails with -EINVAL (no options,
 * a size smaller than the first layout, a family this library does not
 * know), -E2BIG (a larger struct whose unknown tail is not zero), the
 * errno of opening the root folder, or -ENOMEM. Nothing is read yet. */
CORVANE_EXT_API int corvane_ext_open(const corvane_ext_options *options, corvane_ext **out);

/* Reads every family of the handle once. 0 when the sample was taken: each
 * family's status then says what happened to it. A negative errno when no
 * sample could be taken (-EINVAL, -ENOMEM); the records are then those of
 * no sample (every status CORVANE_EXT_NOT_ASKED). */
CORVANE_EXT_API int corvane_ext_sample(corvane_ext *handle);

/* The text of the handle's last failed call; "" when none failed. */
CORVANE_EXT_API const char *corvane_ext_error(const corvane_ext *handle);

CORVANE_EXT_API corvane_ext_status corvane_ext_family_status(const corvane_ext *handle,
                                                             corvane_ext_family family);
/* Why the family is unreadable or unsupported in the last sample; "" when
 * it was read or not asked. */
CORVANE_EXT_API const char *corvane_ext_family_error(const corvane_ext *handle,
                                                     corvane_ext_family family);

/* Closes the handle and everything it owns; NULL is allowed. */
CORVANE_EXT_API void corvane_ext_close(corvane_ext *handle);

/* -------------------------------------------------------------------- load */

#define CORVANE_EXT_LOAD_AVERAGES (UINT64_C(1) << 0) /* load1, load5, load15 */
#define CORVANE_EXT_LOAD_TASKS (UINT64_C(1) << 1)    /* runnable, tasks */
#define CORVANE_EXT_LOAD_NEWEST_PID (UINT64_C(1) << 2)

typedef struct corvane_ext_load {
    uint64_t present; /* CORVANE_EXT_LOAD_* bits of the fields measured */
    double load1;     /* runnable and uninterruptible tasks, averaged */
    double load5;
    double load15;
    uint64_t runnable; /* tasks running or ready to run now */
    uint64_t tasks;    /* tasks (threads included) in the system */
    uint64_t newest_pid;
} corvane_ext_load;

/* Copies the load of the last sample into *out (size: sizeof *out as the
 * caller knows it). -ENODATA when the family was not read. */
CORVANE_EXT_API int corvane_ext_get_load(const corvane_ext *handle, corvane_ext_load *out,
                                         size_t size);

/* ------------------------------------------------------------------ cgroup */

/* The cgroup the caller itself is in (/proc/self/cgroup joined with the
 * cgroup mounts of /proc/self/mountinfo), on cgroup v1, v2 or both: its
 * limits and use, and what they leave to the caller. Limits are the lowest
 * over the visible ancestors; "max", -1 and v1's "unlimited" value (a
 * number of at least 2^63 - 65536) are no limit: the field's bit is clear.
 * Unsupported when no cgroup file system is mounted. Counters are
 * cumulative as the kernel keeps them; v1 and v2 times are both given in
 * nanoseconds. */

typedef enum corvane_ext_cgroup_version {
    CORVANE_EXT_CGROUP_V1 = 1,    /* controllers on cgroup v1 mounts only */
    CORVANE_EXT_CGROUP_V2 = 2,    /* one cgroup v2 hierarchy */
    CORVANE_EXT_CGROUP_HYBRID = 3 /* v1 controllers beside a v2 hierarchy */
} corvane_ext_cgroup_version;

/* What bounds an effective value. */
typedef enum corvane_ext_cgroup_bound {
    CORVANE_EXT_CGROUP_BOUND_NONE = 0,
    CORVANE_EXT_CGROUP_BOUND_HOST = 1,         /* the online CPUs, MemTotal */
    CORVANE_EXT_CGROUP_BOUND_CPUSET = 2,       /* cpuset.cpus.effective, cpuset.effective_cpus */
    CORVANE_EXT_CGROUP_BOUND_CPU_QUOTA = 3,    /* cpu.max, cpu.cfs_quota_us */
    CORVANE_EXT_CGROUP_BOUND_MEMORY_LIMIT = 4, /* memory.max, memory.limit_in_bytes */
    CORVANE_EXT_CGROUP_BOUND_LXCFS = 5         /* /proc already shows the container (LXCFS) */
} corvane_ext_cgroup_bound;

/* Files of /proc and /sys that LXCFS serves (a fuse.lxcfs mount on them). */
#define CORVANE_EXT_CGROUP_LXCFS_MEMINFO (UINT32_C(1) << 0)
#define CORVANE_EXT_CGROUP_LXCFS_CPUINFO (UINT32_C(1) << 1)
#define CORVANE_EXT_CGROUP_LXCFS_STAT (UINT32_C(1) << 2)
#define CORVANE_EXT_CGROUP_LXCFS_UPTIME (UINT32_C(1) << 3)
#define CORVANE_EXT_CGROUP_LXCFS_DISKSTATS (UINT32_C(1) << 4)
#define CORVANE_EXT_CGROUP_LXCFS_SWAPS (UINT32_C(1) << 5)
#define CORVANE_EXT_CGROUP_LXCFS_LOADAVG (UINT32_C(1) << 6)
#define CORVANE_EXT_CGROUP_LXCFS_CPU_ONLINE (UINT32_C(1) << 7) /* /sys/devices/system/cpu/online */

#define CORVANE_EXT_CGROUP_MEMORY_USAGE (UINT64_C(1) << 0)
#define CORVANE_EXT_CGROUP_MEMORY_LIMIT (UINT64_C(1) << 1)
#define CORVANE_EXT_CGROUP_MEMORY_HIGH (UINT64_C(1) << 2)
#define CORVANE_EXT_CGROUP_SWAP_USAGE (UINT64_C(1) << 3)
#define CORVANE_EXT_CGROUP_SWAP_LIMIT (UINT64_C(1) << 4)
#define CORVANE_EXT_CGROUP_MEMORY_ANON (UINT64_C(1) << 5)
#define CORVANE_EXT_CGROUP_MEMORY_FILE (UINT64_C(1) << 6)
#define CORVANE_EXT_CGROUP_MEMORY_ACTIVE_FILE (UINT64_C(1) << 7)
#define CORVANE_EXT_CGROUP_MEMORY_INACTIVE_FILE (UINT64_C(1) << 8)
#define CORVANE_EXT_CGROUP_MEMORY_SHMEM (UINT64_C(1) << 9)
#define CORVANE_EXT_CGROUP_MEMORY_KERNEL (UINT64_C(1) << 10)
#define CORVANE_EXT_CGROUP_MEMORY_SOCK (UINT64_C(1) << 11)
#define CORVANE_EXT_CGROUP_EVENTS_HIGH (UINT64_C(1) << 12)
#define CORVANE_EXT_CGROUP_EVENTS_MAX (UINT64_C(1) << 13)
#define CORVANE_EXT_CGROUP_EVENTS_OOM (UINT64_C(1) << 14)
#define CORVANE_EXT_CGROUP_EVENTS_OOM_KILL (UINT64_C(1) << 15)
#define CORVANE_EXT_CGROUP_MEMORY_FAILCNT (UINT64_C(1) << 16)
#define CORVANE_EXT_CGROUP_CPU_QUOTA (UINT64_C(1) << 17)  /* cpu_quota_us: a quota is set */
#define CORVANE_EXT_CGROUP_CPU_PERIOD (UINT64_C(1) << 18)
#define CORVANE_EXT_CGROUP_CPUSET (UINT64_C(1) << 19)     /* cpuset_cpus, cpuset_cpu_count */
#define CORVANE_EXT_CGROUP_CPU_USAGE (UINT64_C(1) << 20)
#define CORVANE_EXT_CGROUP_CPU_USER (UINT64_C(1) << 21)
#define CORVANE_EXT_CGROUP_CPU_SYSTEM (UINT64_C(1) << 22)
#define CORVANE_EXT_CGROUP_CPU_THROTTLING (UINT64_C(1) << 23) /* periods, throttled periods and time */
#define CORVANE_EXT_CGROUP_PIDS_CURRENT (UINT64_C(1) << 24)
#define CORVANE_EXT_CGROUP_PIDS_MAX (UINT64_C(1) << 25)
#define CORVANE_EXT_CGROUP_ONLINE_CPUS (UINT64_C(1) << 26)
#define CORVANE_EXT_CGROUP_MEMTOTAL (UINT64_C(1) << 27)
#define CORVANE_EXT_CGROUP_EFFECTIVE_CPUS (UINT64_C(1) << 28)
#define CORVANE_EXT_CGROUP_EFFECTIVE_MEMORY (UINT64_C(1) << 29)
#define CORVANE_EXT_CGROUP_WORKING_SET (UINT64_C(1) << 30)
#define CORVANE_EXT_CGROUP_THROTTLED_SHARE (UINT64_C(1) << 31)

typedef struct corvane_ext_cgroup {
    uint64_t present; /* CORVANE_EXT_CGROUP_* bits of the fields measured */
    uint32_t version; /* corvane_ext_cgroup_version */
    uint32_t lxcfs;   /* CORVANE_EXT_CGROUP_LXCFS_* bits */
    /* The cgroup's path in its hierarchy as /proc/self/cgroup gives it (the
     * v2 one, else the memory controller's), and the folders read for
     * memory and CPU, below the root (NULL: none found). */
    const char *path;
    const char *memory_folder;
    const char *cpu_folder;

    uint64_t memory_usage_bytes; /* memory.current, memory.usage_in_bytes */
    uint64_t memory_limit_bytes; /* memory.max, memory.limit_in_bytes */
    uint64_t memory_high_bytes;  /* memory.high (v2) */
    uint64_t swap_usage_bytes;   /* memory.swap.current; v1: memsw usage less memory usage */
    uint64_t swap_limit_bytes;   /* memory.swap.max; v1: memsw limit less memory limit */
    /* memory.stat (v1: its total_* keys) */
    uint64_t memory_anon_bytes; /* anon; v1: total_rss */
    uint64_t memory_file_bytes; /* file; v1: total_cache */
    uint64_t memory_active_file_bytes;
    uint64_t memory_inactive_file_bytes;
    uint64_t memory_shmem_bytes;
    uint64_t memory_kernel_bytes; /* kernel; v1: memory.kmem.usage_in_bytes */
    uint64_t memory_sock_bytes;   /* sock; v1: memory.kmem.tcp.usage_in_bytes */
    /* memory.events (v2); v1's memory.oom_control gives oom_kill */
    uint64_t memory_events_high;
    uint64_t memory_events_max;
    uint64_t memory_events_oom;
    uint64_t memory_events_oom_kill;
    uint64_t memory_failcnt; /* v1: times the usage met the limit */

    uint64_t cpu_quota_us;   /* cpu.max, cpu.cfs_quota_us: per period */
    uint64_t cpu_period_us;  /* cpu.max, cpu.cfs_period_us */
    const char *cpuset_cpus; /* the CPUs the cgroup may run on, "0-3,8" */
    uint64_t cpuset_cpu_count;
    uint64_t cpu_usage_ns;  /* cpu.stat usage_usec, cpuacct.usage */
    uint64_t cpu_user_ns;   /* cpu.stat user_usec, cpuacct.usage_user */
    uint64_t cpu_system_ns; /* cpu.stat system_usec, cpuacct.usage_sys */
    uint64_t cpu_periods;   /* cpu.stat nr_periods */
    uint64_t cpu_throttled_periods; /* cpu.stat nr_throttled */
    uint64_t cpu_throttled_ns;      /* cpu.stat throttled_usec, throttled_time */

    uint64_t pids_current;
    uint64_t pids_max;

    /* What the host has, and what the cgroup leaves to the caller. */
    uint64_t online_cpu_count; /* /sys/devices/system/cpu/online */
    uint64_t memtotal_bytes;   /* MemTotal of /proc/meminfo */
    double effective_cpus;     /* lowest of the online CPUs, the cpuset and quota / period */
    uint64_t effective_memory_bytes; /* lowest of MemTotal and the memory limit */
    uint64_t working_set_bytes;      /* usage less inactive file, not below 0 */
    double throttled_share;          /* throttled periods / periods */
    uint32_t effective_cpus_bound;   /* corvane_ext_cgroup_bound */
    uint32_t effective_memory_bound; /* corvane_ext_cgroup_bound */
} corvane_ext_cgroup;

CORVANE_EXT_API int corvane_ext_get_cgroup(const corvane_ext *handle, corvane_ext_cgroup *out, size_t size);

/* The cgroup's own pressure (v2 cpu.pressure, memory.pressure, io.pressure). */
typedef enum corvane_ext_cgroup_resource {
    CORVANE_EXT_CGROUP_CPU = 0,
    CORVANE_EXT_CGROUP_MEMORY = 1,
    CORVANE_EXT_CGROUP_IO = 2
} corvane_ext_cgroup_resource;

#define CORVANE_EXT_PRESSURE_SOME (UINT64_C(1) << 0)
#define CORVANE_EXT_PRESSURE_FULL (UINT64_C(1) << 1)

typedef struct corvane_ext_pressure_figures {
    uint64_t present; /* CORVANE_EXT_PRESSURE_* bits of the lines read */
    double some_avg10; /* share of time, in percent, some tasks stalled */
    double some_avg60;
    double some_avg300;
    uint64_t some_total_us;
    double full_avg10; /* all non-idle tasks stalled */
    double full_avg60;
    double full_avg300;
    uint64_t full_total_us;
} corvane_ext_pressure_figures;

/* -ENODATA when the family was not read or the cgroup has no such file. */
CORVANE_EXT_API int corvane_ext_get_cgroup_pressure(const corvane_ext *handle, corvane_ext_cgroup_resource resource,
                                                    corvane_ext_pressure_figures *out, size_t size);

#define CORVANE_EXT_CGROUP_IO_BYTES (UINT64_C(1) << 0)      /* read_bytes, write_bytes */
#define CORVANE_EXT_CGROUP_IO_OPERATIONS (UINT64_C(1) << 1) /* read_operations, write_operations */
#define CORVANE_EXT_CGROUP_IO_DISCARDS (UINT64_C(1) << 2)   /* discard_bytes, discard_operations */
#define CORVANE_EXT_CGROUP_IO_DEVICE (UINT64_C(1) << 3)     /* device */

/* One block device the cgroup did I/O on: io.stat (v2),
 * blkio.throttle.io_service_bytes and io_serviced (v1). */
typedef struct corvane_ext_cgroup_io {
    uint64_t present; /* CORVANE_EXT_CGROUP_IO_* bits */
    uint32_t major;
    uint32_t minor;
    const char *device; /* "sda", from /sys/dev/block or /proc/partitions */
    uint64_t read_bytes;
    uint64_t write_bytes;
    uint64_t read_operations;
    uint64_t write_operations;
    uint64_t discard_bytes;
    uint64_t discard_operations;
} corvane_ext_cgroup_io;

CORVANE_EXT_API size_t corvane_ext_cgroup_io_count(const corvane_ext *handle);
CORVANE_EXT_API int corvane_ext_get_cgroup_io_row(const corvane_ext *handle, size_t index, corvane_ext_cgroup_io *out,
                                                  size_t size);

#ifdef __cplusplus
}
#endif

#endif
