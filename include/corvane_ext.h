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
    CORVANE_EXT_FAMILY_LOAD = 0,        /* /proc/loadavg */
    CORVANE_EXT_FAMILY_CPU = 1,         /* /proc/stat; cpufreq, /proc/cpuinfo when asked */
    CORVANE_EXT_FAMILY_MEMORY = 2,      /* /proc/meminfo, /proc/vmstat */
    CORVANE_EXT_FAMILY_PRESSURE = 3,    /* /proc/pressure/ */
    CORVANE_EXT_FAMILY_HOST = 4,        /* names, file handles, processes */
    CORVANE_EXT_FAMILY_FILESYSTEMS = 5, /* /proc/self/mountinfo and statvfs of each mount */
    CORVANE_EXT_FAMILY_DISKS = 6,       /* /proc/diskstats and /sys/class/block */
    CORVANE_EXT_FAMILY_NET = 7,         /* /proc/net/dev and /sys/class/net */
    CORVANE_EXT_FAMILY_CGROUP = 8,      /* the caller's own cgroup: limits and use */
    CORVANE_EXT_FAMILY_PROCESSES = 9,   /* /proc/PID/stat, statm and cmdline of every process */
    CORVANE_EXT_FAMILY_LAST_POSSIBLE = 63 /* no family: the highest number one may get */
} corvane_ext_family;

#define CORVANE_EXT_FAMILY_BIT(family) (UINT64_C(1) << (family))
#define CORVANE_EXT_LOAD CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_LOAD)
#define CORVANE_EXT_CPU CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_CPU)
#define CORVANE_EXT_MEMORY CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_MEMORY)
#define CORVANE_EXT_PRESSURE CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_PRESSURE)
#define CORVANE_EXT_HOST CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_HOST)
#define CORVANE_EXT_FILESYSTEMS CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_FILESYSTEMS)
#define CORVANE_EXT_DISKS CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_DISKS)
#define CORVANE_EXT_NET CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_NET)
#define CORVANE_EXT_CGROUP CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_CGROUP)
#define CORVANE_EXT_PROCESSES CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_PROCESSES)

/* What happened to a family in the last sample. */
typedef enum corvane_ext_status {
    CORVANE_EXT_NOT_ASKED = 0,  /* not in the handle's families, or no sample yet */
    CORVANE_EXT_READ = 1,       /* read; its records hold this sample */
    CORVANE_EXT_UNREADABLE = 2, /* its files could not be read or made no sense */
    CORVANE_EXT_UNSUPPORTED = 3 /* this kernel does not provide it */
} corvane_ext_status;

/* ------------------------------------------------------------------ handle */

/* Which mounts the file-system family lists and measures (the options'
 * `mounts`); 0 is the default selection, network file systems unmeasured. */
#define CORVANE_EXT_MOUNTS_EVERY (UINT64_C(1) << 0)           /* every mount of the table, not the default selection */
#define CORVANE_EXT_MOUNTS_MEASURE_NETWORK (UINT64_C(1) << 1) /* statvfs of network file systems too */
/* The mount table of the root's process 1, proc/1/mountinfo, not the
 * reader's own: for a root that is another system's / (a host's, mounted
 * into a container), whose process 1 names its mount points from it. */
#define CORVANE_EXT_MOUNTS_OF_INIT (UINT64_C(1) << 2)

/* What the cpu family reads besides /proc/stat (the options' `cpu`); 0:
 * the modes and counters alone. */
#define CORVANE_EXT_CPU_READ_FREQUENCY (UINT64_C(1) << 0) /* each core's clock: cpufreq, else "cpu MHz" of
                                                             /proc/cpuinfo (costly: the kernel formats all of it;
                                                             read once with kept descriptors where its flags
                                                             prove the kernel's clock fixed since boot) */
/* Each core's clock from cpufreq alone, never /proc/cpuinfo: a core without
 * cpufreq has no frequency. With CORVANE_EXT_CPU_READ_FREQUENCY as well,
 * that one holds (cpufreq, else /proc/cpuinfo). */
#define CORVANE_EXT_CPU_READ_CPUFREQ (UINT64_C(1) << 1)

/* What the host family leaves out (the options' `host`); 0: everything. */
/* No count of processes and threads (a walk over every folder of proc/):
 * CORVANE_EXT_HOST_PROCESSES and CORVANE_EXT_HOST_THREADS are then clear. */
#define CORVANE_EXT_HOST_SKIP_PROCESS_COUNT (UINT64_C(1) << 0)

/* What the memory family leaves out (the options' `memory`); 0: everything.
 * No read of /proc/vmstat: its record then has no bit set. */
#define CORVANE_EXT_MEMORY_SKIP_VMSTAT (UINT64_C(1) << 0)

/* What the net family leaves out (the options' `net`); 0: everything.
 * No read of /sys/class/net: each interface has its counters of
 * /proc/net/dev alone, the bits of its link's attributes (operstate to
 * address, VIRTUAL) clear. */
#define CORVANE_EXT_NET_SKIP_LINKS (UINT64_C(1) << 0)

/* What the block-device family leaves out (the options' `disks`); 0:
 * everything. No read of /sys/class/block: each device has the columns of
 * /proc/diskstats alone, CORVANE_EXT_DISK_KIND and CORVANE_EXT_DISK_SIZE
 * clear. */
#define CORVANE_EXT_DISKS_SKIP_SYSFS (UINT64_C(1) << 0)

typedef struct corvane_ext_options {
    size_t size;       /* sizeof(corvane_ext_options) as the caller knows it */
    const char *root;  /* folder holding proc/ and sys/; NULL: "/" */
    uint64_t families; /* set of CORVANE_EXT_* bits */
    /* a caller whose struct ends before these gets their defaults */
    uint64_t mounts;                /* set of CORVANE_EXT_MOUNTS_* bits */
    uint64_t network_fs_timeout_ms; /* the longest a sample waits for network file systems; 0: 1000 */
    uint64_t cpu;                   /* set of CORVANE_EXT_CPU_READ_* bits */
    uint64_t host;                  /* set of CORVANE_EXT_HOST_SKIP_* bits; 0: everything */
    uint64_t processes;             /* set of CORVANE_EXT_PROCESSES_* bits; 0: the default reads */
    /* At most this many descriptors the handle keeps open between samples,
     * each read again from its start instead of opened by path (files of
     * procfs, sysfs and cgroupfs only; cheaper by the path lookup, open
     * and close);
     * 0: none kept. They count against the caller's RLIMIT_NOFILE, are
     * close-on-exec, and the caller must not close them behind the handle
     * (no closefrom() of descriptors it did not open while a handle is
     * open). One of them watches the caller's mount table: after a change
     * the files are opened again by path. A kept file keeps its mount busy
     * (umount(8) of a procfs or sysfs says so until the handle closes). */
    uint64_t kept_descriptors;
    uint64_t memory; /* set of CORVANE_EXT_MEMORY_SKIP_* bits; 0: everything */
    uint64_t net;    /* set of CORVANE_EXT_NET_SKIP_* bits; 0: everything */
    uint64_t disks;  /* set of CORVANE_EXT_DISKS_SKIP_* bits; 0: everything */
} corvane_ext_options;

/* The families this library knows. */
CORVANE_EXT_API uint64_t corvane_ext_known_families(void);

/* Opens a handle; *out is NULL on failure. Fails with -EINVAL (no options,
 * a size smaller than the first layout, a family or an option bit this
 * library does not know), -E2BIG (a larger struct whose unknown tail is not zero), the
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

/* --------------------------------------------------------------------- cpu */

/* Bits of corvane_ext_cpu_times.present: the modes of /proc/stat the kernel
 * writes (older kernels write fewer) and the frequency. */
#define CORVANE_EXT_CPU_TIMES_USER (UINT64_C(1) << 0)
#define CORVANE_EXT_CPU_TIMES_NICE (UINT64_C(1) << 1)
#define CORVANE_EXT_CPU_TIMES_SYSTEM (UINT64_C(1) << 2)
#define CORVANE_EXT_CPU_TIMES_IDLE (UINT64_C(1) << 3)
#define CORVANE_EXT_CPU_TIMES_IOWAIT (UINT64_C(1) << 4)
#define CORVANE_EXT_CPU_TIMES_IRQ (UINT64_C(1) << 5)
#define CORVANE_EXT_CPU_TIMES_SOFTIRQ (UINT64_C(1) << 6)
#define CORVANE_EXT_CPU_TIMES_STEAL (UINT64_C(1) << 7)
#define CORVANE_EXT_CPU_TIMES_GUEST (UINT64_C(1) << 8)
#define CORVANE_EXT_CPU_TIMES_GUEST_NICE (UINT64_C(1) << 9)
#define CORVANE_EXT_CPU_TIMES_FREQUENCY (UINT64_C(1) << 10) /* frequency_mhz, frequency_source */

/* Where a core's frequency was read. */
typedef enum corvane_ext_frequency_source {
    CORVANE_EXT_FREQUENCY_NONE = 0,
    CORVANE_EXT_FREQUENCY_CPUFREQ = 1, /* sys/devices/system/cpu/cpuN/cpufreq/scaling_cur_freq */
    CORVANE_EXT_FREQUENCY_CPUINFO = 2  /* "cpu MHz" of the core's block of /proc/cpuinfo */
} corvane_ext_frequency_source;

/* Time spent in each mode since boot, in seconds (the kernel's ticks over
 * USER_HZ), for one core or for all of them. As in the kernel's count,
 * guest time is part of user time and guest_nice part of nice. */
typedef struct corvane_ext_cpu_times {
    uint64_t present; /* CORVANE_EXT_CPU_TIMES_* bits of the fields measured */
    uint64_t core;    /* the kernel's number ("cpu7": 7; offline cores leave
                         gaps); 0 in the total */
    double user;
    double nice;
    double system;
    double idle;
    double iowait;
    double irq;
    double softirq;
    double steal;
    double guest;
    double guest_nice;
    double frequency_mhz;      /* the core's current clock, when the handle asks for it (the options' `cpu`); never in the total */
    uint64_t frequency_source; /* a corvane_ext_frequency_source */
} corvane_ext_cpu_times;

/* Bits of corvane_ext_cpu.present. */
#define CORVANE_EXT_CPU_CONTEXT_SWITCHES (UINT64_C(1) << 0) /* "ctxt" */
#define CORVANE_EXT_CPU_INTERRUPTS (UINT64_C(1) << 1)       /* "intr", its total */
#define CORVANE_EXT_CPU_SOFT_INTERRUPTS (UINT64_C(1) << 2)  /* "softirq", its total */
#define CORVANE_EXT_CPU_FORKS (UINT64_C(1) << 3)            /* "processes" */
#define CORVANE_EXT_CPU_RUNNING (UINT64_C(1) << 4)          /* "procs_running" */
#define CORVANE_EXT_CPU_BLOCKED (UINT64_C(1) << 5)          /* "procs_blocked" */
#define CORVANE_EXT_CPU_BOOT_TIME (UINT64_C(1) << 6)        /* "btime" */

/* The counters of /proc/stat besides the modes. */
typedef struct corvane_ext_cpu {
    uint64_t present; /* CORVANE_EXT_CPU_* bits of the fields measured */
    uint64_t context_switches;
    uint64_t interrupts;
    uint64_t soft_interrupts;
    uint64_t forks;     /* processes and threads created since boot */
    uint64_t running;   /* tasks running or ready to run now */
    uint64_t blocked;   /* tasks waiting for I/O now */
    uint64_t boot_time; /* seconds since the epoch */
} corvane_ext_cpu;

/* The cpu family's records of the last sample, copied at the caller's
 * size; -ENODATA when the family was not read, -ERANGE past the last core.
 * Cores come in the order of /proc/stat. */
CORVANE_EXT_API int corvane_ext_get_cpu(const corvane_ext *handle, corvane_ext_cpu *out, size_t size);
CORVANE_EXT_API int corvane_ext_get_cpu_total(const corvane_ext *handle, corvane_ext_cpu_times *out,
                                              size_t size);
CORVANE_EXT_API size_t corvane_ext_cpu_core_count(const corvane_ext *handle);
CORVANE_EXT_API int corvane_ext_get_cpu_core(const corvane_ext *handle, size_t index,
                                             corvane_ext_cpu_times *out, size_t size);

/* ------------------------------------------------------------------ memory */

/* Bits of corvane_ext_memory.present, one per key of /proc/meminfo: a key
 * this kernel does not write (MemAvailable before 3.14, Zswap before 5.19)
 * has its bit clear. The keys of 32-bit kernels only (HighTotal, LowFree,
 * DirectMap4M, ...) are not read. */
#define CORVANE_EXT_MEMORY_TOTAL (UINT64_C(1) << 0)           /* MemTotal */
#define CORVANE_EXT_MEMORY_FREE (UINT64_C(1) << 1)            /* MemFree */
#define CORVANE_EXT_MEMORY_AVAILABLE (UINT64_C(1) << 2)       /* MemAvailable */
#define CORVANE_EXT_MEMORY_BUFFERS (UINT64_C(1) << 3)         /* Buffers */
#define CORVANE_EXT_MEMORY_CACHED (UINT64_C(1) << 4)          /* Cached */
#define CORVANE_EXT_MEMORY_SWAP_CACHED (UINT64_C(1) << 5)     /* SwapCached */
#define CORVANE_EXT_MEMORY_ACTIVE (UINT64_C(1) << 6)          /* Active */
#define CORVANE_EXT_MEMORY_INACTIVE (UINT64_C(1) << 7)        /* Inactive */
#define CORVANE_EXT_MEMORY_ACTIVE_ANON (UINT64_C(1) << 8)     /* Active(anon) */
#define CORVANE_EXT_MEMORY_INACTIVE_ANON (UINT64_C(1) << 9)   /* Inactive(anon) */
#define CORVANE_EXT_MEMORY_ACTIVE_FILE (UINT64_C(1) << 10)    /* Active(file) */
#define CORVANE_EXT_MEMORY_INACTIVE_FILE (UINT64_C(1) << 11)  /* Inactive(file) */
#define CORVANE_EXT_MEMORY_SHMEM (UINT64_C(1) << 12)          /* Shmem */
#define CORVANE_EXT_MEMORY_SRECLAIMABLE (UINT64_C(1) << 13)   /* SReclaimable */
#define CORVANE_EXT_MEMORY_SUNRECLAIM (UINT64_C(1) << 14)     /* SUnreclaim */
#define CORVANE_EXT_MEMORY_DIRTY (UINT64_C(1) << 15)          /* Dirty */
#define CORVANE_EXT_MEMORY_WRITEBACK (UINT64_C(1) << 16)      /* Writeback */
#define CORVANE_EXT_MEMORY_MAPPED (UINT64_C(1) << 17)         /* Mapped */
#define CORVANE_EXT_MEMORY_ANON_PAGES (UINT64_C(1) << 18)     /* AnonPages */
#define CORVANE_EXT_MEMORY_HUGE_PAGES_TOTAL (UINT64_C(1) << 19) /* HugePages_Total */
#define CORVANE_EXT_MEMORY_HUGE_PAGES_FREE (UINT64_C(1) << 20)  /* HugePages_Free */
#define CORVANE_EXT_MEMORY_HUGE_PAGES_RSVD (UINT64_C(1) << 21)  /* HugePages_Rsvd */
#define CORVANE_EXT_MEMORY_HUGE_PAGES_SURP (UINT64_C(1) << 22)  /* HugePages_Surp */
#define CORVANE_EXT_MEMORY_HUGE_PAGE_SIZE (UINT64_C(1) << 23)   /* Hugepagesize */
#define CORVANE_EXT_MEMORY_COMMIT_LIMIT (UINT64_C(1) << 24)     /* CommitLimit */
#define CORVANE_EXT_MEMORY_COMMITTED_AS (UINT64_C(1) << 25)     /* Committed_AS */
#define CORVANE_EXT_MEMORY_SWAP_TOTAL (UINT64_C(1) << 26)       /* SwapTotal */
#define CORVANE_EXT_MEMORY_SWAP_FREE (UINT64_C(1) << 27)        /* SwapFree */
#define CORVANE_EXT_MEMORY_ZSWAP (UINT64_C(1) << 28)            /* Zswap */
#define CORVANE_EXT_MEMORY_ZSWAPPED (UINT64_C(1) << 29)         /* Zswapped */
#define CORVANE_EXT_MEMORY_UNEVICTABLE (UINT64_C(1) << 30) /* Unevictable */
#define CORVANE_EXT_MEMORY_MLOCKED (UINT64_C(1) << 31)   /* Mlocked */
#define CORVANE_EXT_MEMORY_KRECLAIMABLE (UINT64_C(1) << 32) /* KReclaimable */
#define CORVANE_EXT_MEMORY_SLAB (UINT64_C(1) << 33)      /* Slab */
#define CORVANE_EXT_MEMORY_KERNEL_STACK (UINT64_C(1) << 34) /* KernelStack */
#define CORVANE_EXT_MEMORY_PAGE_TABLES (UINT64_C(1) << 35) /* PageTables */
#define CORVANE_EXT_MEMORY_SEC_PAGE_TABLES (UINT64_C(1) << 36) /* SecPageTables */
#define CORVANE_EXT_MEMORY_NFS_UNSTABLE (UINT64_C(1) << 37) /* NFS_Unstable */
#define CORVANE_EXT_MEMORY_BOUNCE (UINT64_C(1) << 38)    /* Bounce */
#define CORVANE_EXT_MEMORY_WRITEBACK_TMP (UINT64_C(1) << 39) /* WritebackTmp */
#define CORVANE_EXT_MEMORY_VMALLOC_TOTAL (UINT64_C(1) << 40) /* VmallocTotal */
#define CORVANE_EXT_MEMORY_VMALLOC_USED (UINT64_C(1) << 41) /* VmallocUsed */
#define CORVANE_EXT_MEMORY_VMALLOC_CHUNK (UINT64_C(1) << 42) /* VmallocChunk */
#define CORVANE_EXT_MEMORY_PERCPU (UINT64_C(1) << 43)    /* Percpu */
#define CORVANE_EXT_MEMORY_HARDWARE_CORRUPTED (UINT64_C(1) << 44) /* HardwareCorrupted */
#define CORVANE_EXT_MEMORY_ANON_HUGE_PAGES (UINT64_C(1) << 45) /* AnonHugePages */
#define CORVANE_EXT_MEMORY_SHMEM_HUGE_PAGES (UINT64_C(1) << 46) /* ShmemHugePages */
#define CORVANE_EXT_MEMORY_SHMEM_PMD_MAPPED (UINT64_C(1) << 47) /* ShmemPmdMapped */
#define CORVANE_EXT_MEMORY_FILE_HUGE_PAGES (UINT64_C(1) << 48) /* FileHugePages */
#define CORVANE_EXT_MEMORY_FILE_PMD_MAPPED (UINT64_C(1) << 49) /* FilePmdMapped */
#define CORVANE_EXT_MEMORY_CMA_TOTAL (UINT64_C(1) << 50) /* CmaTotal */
#define CORVANE_EXT_MEMORY_CMA_FREE (UINT64_C(1) << 51)  /* CmaFree */
#define CORVANE_EXT_MEMORY_UNACCEPTED (UINT64_C(1) << 52) /* Unaccepted */
#define CORVANE_EXT_MEMORY_HUGETLB (UINT64_C(1) << 53)   /* Hugetlb */
#define CORVANE_EXT_MEMORY_DIRECT_MAP_4K (UINT64_C(1) << 54) /* DirectMap4k */
#define CORVANE_EXT_MEMORY_DIRECT_MAP_2M (UINT64_C(1) << 55) /* DirectMap2M */
#define CORVANE_EXT_MEMORY_DIRECT_MAP_1G (UINT64_C(1) << 56) /* DirectMap1G */
#define CORVANE_EXT_MEMORY_BALLOON (UINT64_C(1) << 57)   /* Balloon */
#define CORVANE_EXT_MEMORY_GPU_ACTIVE (UINT64_C(1) << 58) /* GPUActive */
#define CORVANE_EXT_MEMORY_GPU_RECLAIM (UINT64_C(1) << 59) /* GPUReclaim */

/* /proc/meminfo in bytes, but the four huge page counts, which are pages
 * of huge_page_size bytes. */
typedef struct corvane_ext_memory {
    uint64_t present; /* CORVANE_EXT_MEMORY_* bits of the fields measured */
    uint64_t total;
    uint64_t free;
    uint64_t available;
    uint64_t buffers;
    uint64_t cached;
    uint64_t swap_cached;
    uint64_t active;
    uint64_t inactive;
    uint64_t active_anon;
    uint64_t inactive_anon;
    uint64_t active_file;
    uint64_t inactive_file;
    uint64_t shmem;
    uint64_t sreclaimable;
    uint64_t sunreclaim;
    uint64_t dirty;
    uint64_t writeback;
    uint64_t mapped;
    uint64_t anon_pages;
    uint64_t huge_pages_total;
    uint64_t huge_pages_free;
    uint64_t huge_pages_rsvd;
    uint64_t huge_pages_surp;
    uint64_t huge_page_size;
    uint64_t commit_limit;
    uint64_t committed_as;
    uint64_t swap_total;
    uint64_t swap_free;
    uint64_t zswap;    /* compressed size of the pages in zswap */
    uint64_t zswapped; /* their size before compression */
    /* appended later: a caller of the older layout ends here */
    uint64_t unevictable; /* memory that cannot be paged out (mlocked, ramfs, ...) */
    uint64_t mlocked;
    uint64_t kreclaimable; /* kernel memory the kernel can reclaim, slab included */
    uint64_t slab;
    uint64_t kernel_stack;
    uint64_t page_tables;
    uint64_t sec_page_tables; /* secondary page tables (KVM, IOMMU); since Linux 6.1 */
    uint64_t nfs_unstable;
    uint64_t bounce;
    uint64_t writeback_tmp;
    uint64_t vmalloc_total;
    uint64_t vmalloc_used;
    uint64_t vmalloc_chunk;
    uint64_t percpu;
    uint64_t hardware_corrupted;
    uint64_t anon_huge_pages; /* anonymous transparent huge pages */
    uint64_t shmem_huge_pages;
    uint64_t shmem_pmd_mapped;
    uint64_t file_huge_pages;
    uint64_t file_pmd_mapped;
    uint64_t cma_total;
    uint64_t cma_free;
    uint64_t unaccepted; /* memory not yet accepted by a confidential guest; since Linux 6.5 */
    uint64_t hugetlb; /* memory in huge pages of every size; since Linux 5.17 */
    uint64_t direct_map_4k;
    uint64_t direct_map_2m;
    uint64_t direct_map_1g;
    uint64_t balloon; /* pages a balloon driver took from the guest */
    uint64_t gpu_active;
    uint64_t gpu_reclaim;
} corvane_ext_memory;

/* Bits of corvane_ext_vmstat.present, one per key of /proc/vmstat. */
#define CORVANE_EXT_VMSTAT_PSWPIN (UINT64_C(1) << 0)
#define CORVANE_EXT_VMSTAT_PSWPOUT (UINT64_C(1) << 1)
#define CORVANE_EXT_VMSTAT_PGFAULT (UINT64_C(1) << 2)
#define CORVANE_EXT_VMSTAT_PGMAJFAULT (UINT64_C(1) << 3)
#define CORVANE_EXT_VMSTAT_OOM_KILL (UINT64_C(1) << 4) /* since Linux 4.13 */

/* Counters of /proc/vmstat since boot. */
typedef struct corvane_ext_vmstat {
    uint64_t present; /* CORVANE_EXT_VMSTAT_* bits of the fields measured */
    uint64_t pswpin;  /* pages swapped in */
    uint64_t pswpout; /* pages swapped out */
    uint64_t pgfault; /* page faults, minor and major */
    uint64_t pgmajfault;
    uint64_t oom_kill; /* processes the OOM killer ended */
} corvane_ext_vmstat;

/* The memory family's records of the last sample (a /proc/vmstat that does
 * not exist leaves every bit of its record clear); -ENODATA when the
 * family was not read. */
CORVANE_EXT_API int corvane_ext_get_memory(const corvane_ext *handle, corvane_ext_memory *out, size_t size);
CORVANE_EXT_API int corvane_ext_get_vmstat(const corvane_ext *handle, corvane_ext_vmstat *out, size_t size);

/* ---------------------------------------------------------------- pressure */

/* The resources of /proc/pressure/. */
typedef enum corvane_ext_pressure_resource {
    CORVANE_EXT_PRESSURE_CPU = 0,
    CORVANE_EXT_PRESSURE_MEMORY = 1,
    CORVANE_EXT_PRESSURE_IO = 2,
    CORVANE_EXT_PRESSURE_IRQ = 3 /* since Linux 6.1, with CONFIG_IRQ_TIME_ACCOUNTING */
} corvane_ext_pressure_resource;

/* Bits of corvane_ext_pressure.present: which lines the file had. */
#define CORVANE_EXT_PRESSURE_SOME (UINT64_C(1) << 0) /* some_* */
#define CORVANE_EXT_PRESSURE_FULL (UINT64_C(1) << 1) /* full_* (cpu: since Linux 5.13) */

/* One file of /proc/pressure/: the share of time in which some (or all
 * non-idle) tasks were stalled on the resource, as percentages averaged
 * over 10, 60 and 300 seconds, and the total stall time since boot in
 * seconds (the kernel's microseconds over 1e6). */
typedef struct corvane_ext_pressure {
    uint64_t present; /* CORVANE_EXT_PRESSURE_* bits of the lines read */
    double some_avg10;
    double some_avg60;
    double some_avg300;
    double some_total;
    double full_avg10;
    double full_avg60;
    double full_avg300;
    double full_total;
} corvane_ext_pressure;

/* One resource (a corvane_ext_pressure_resource, passed as an int so that
 * any number is a valid argument) of the last sample. The family is
 * unsupported where /proc/pressure does not exist or every file of it
 * answers EOPNOTSUPP (pressure stall information built in but off: psi=0);
 * a resource whose file is missing or answers EOPNOTSUPP has no bit set.
 * -ENODATA when the family was not read, -EINVAL for a resource this
 * library does not know. */
CORVANE_EXT_API int corvane_ext_get_pressure(const corvane_ext *handle, int resource, corvane_ext_pressure *out,
                                             size_t size);

/* -------------------------------------------------------------------- host */

/* Bits of corvane_ext_host.present. */
#define CORVANE_EXT_HOST_HOSTNAME (UINT64_C(1) << 0)
#define CORVANE_EXT_HOST_RELEASE (UINT64_C(1) << 1)
#define CORVANE_EXT_HOST_VERSION (UINT64_C(1) << 2)
#define CORVANE_EXT_HOST_MACHINE (UINT64_C(1) << 3)
#define CORVANE_EXT_HOST_FILE_HANDLES (UINT64_C(1) << 4) /* file_handles, file_handles_max */
#define CORVANE_EXT_HOST_PROCESSES (UINT64_C(1) << 5)
#define CORVANE_EXT_HOST_THREADS (UINT64_C(1) << 6)

/* The host's names and counts. With the root "/" the four names are
 * uname(2)'s; under another root they come from its
 * proc/sys/kernel/hostname, osrelease and version, and the machine from
 * proc/sys/kernel/arch (Linux 6.1 and later; older kernels: no machine).
 * The hostname is that of the caller's UTS namespace either way: procfs
 * answers it per reader. */
typedef struct corvane_ext_host {
    uint64_t present;     /* CORVANE_EXT_HOST_* bits of the fields measured */
    const char *hostname; /* NULL where not present */
    const char *release;  /* "6.1.0-18-amd64" */
    const char *version;  /* "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)" */
    const char *machine;  /* "x86_64" */
    uint64_t file_handles;     /* allocated, proc/sys/fs/file-nr's first field */
    uint64_t file_handles_max; /* its third */
    uint64_t processes;        /* the process folders of proc/ */
    uint64_t threads;          /* their threads, all together */
} corvane_ext_host;

/* The host record of the last sample; -ENODATA when the family was not
 * read. */
CORVANE_EXT_API int corvane_ext_get_host(const corvane_ext *handle, corvane_ext_host *out, size_t size);

/* ------------------------------------------------------------ file systems
 *
 * A row per mount of /proc/self/mountinfo (/proc/1/mountinfo with
 * CORVANE_EXT_MOUNTS_OF_INIT), in its order, with every text
 * decoded (\040 a blank, ...) and whole, and what statvfs(3) says of the
 * mount point below the handle's root: bytes are blocks times f_frsize,
 * stopping at UINT64_MAX.
 *
 * The default selection leaves out, as node_exporter does by default, the
 * types autofs, binfmt_misc, bpf, cgroup, cgroup2, configfs, debugfs,
 * devpts, devtmpfs, fusectl, hugetlbfs, iso9660, mqueue, nsfs, overlay,
 * proc, procfs, pstore, rpc_pipefs, securityfs, selinuxfs, squashfs, sysfs
 * and tracefs; the mount points /dev, /proc and /sys and what lies below
 * them, and what lies below /run/credentials/, /var/lib/docker/ and
 * /var/lib/containers/storage/; and hidden mounts. CORVANE_EXT_MOUNTS_EVERY
 * lists every mount; CORVANE_EXT_MOUNT_DEFAULT_SELECTION then marks those
 * of the default selection.
 *
 * A mount is hidden when another covers its mount point: one mounted on top
 * of it at the same point, or one mounted over a folder above it (the
 * table's mount and parent ids say which). Its mount point leads to the
 * other mount, so it is not measured (CORVANE_EXT_USAGE_HIDDEN).
 *
 * Network file systems (CORVANE_EXT_MOUNT_NETWORK_FS, by type: 9p, afs,
 * ceph, cifs, coda, davfs, glusterfs, lustre, ncpfs, nfs, nfs4, smb3,
 * smbfs, sshfs, and the FUSE ones fuse.ceph-fuse, fuse.davfs,
 * fuse.glusterfs, fuse.rclone, fuse.s3fs, fuse.sshfs) are listed in the
 * default selection but measured only with
 * CORVANE_EXT_MOUNTS_MEASURE_NETWORK, and never by the
 * sampling thread: the handle keeps worker threads that call statvfs for
 * them, one mount at a time, while the sample waits for their answers until
 * network_fs_timeout_ms after it began on them. A mount that has not
 * answered by then is CORVANE_EXT_USAGE_TIMED_OUT in that sample, and its
 * worker stays blocked in the call; while it is, that mount is not asked
 * again (CORVANE_EXT_USAGE_STILL_WAITING) and other mounts go to another
 * worker. A handle keeps at most four workers; when every one is blocked,
 * network mounts are CORVANE_EXT_USAGE_NO_WORKER. A worker whose call
 * returns is free again. Closing the handle ends the free workers and
 * leaves each blocked one to end by itself when its call returns. */

/* present bits of a mount */
#define CORVANE_EXT_MOUNT_DEVICE_NUMBER (UINT64_C(1) << 0) /* major, minor */
#define CORVANE_EXT_MOUNT_SPACE (UINT64_C(1) << 1)         /* size_bytes, free_bytes, available_bytes */
#define CORVANE_EXT_MOUNT_FILES (UINT64_C(1) << 2)         /* files, files_free (0 and 0: no count kept) */

/* flags of a mount */
#define CORVANE_EXT_MOUNT_READ_ONLY (UINT64_C(1) << 0)       /* "ro" among its per-mount options */
#define CORVANE_EXT_MOUNT_SUPER_READ_ONLY (UINT64_C(1) << 1) /* "ro" among its file system's options */
#define CORVANE_EXT_MOUNT_NETWORK_FS (UINT64_C(1) << 2)      /* a network file system, by type */
#define CORVANE_EXT_MOUNT_HIDDEN (UINT64_C(1) << 3)          /* another mount covers its mount point */
#define CORVANE_EXT_MOUNT_DEFAULT_SELECTION (UINT64_C(1) << 4)

/* What became of statvfs of a mount in the last sample. */
typedef enum corvane_ext_usage {
    CORVANE_EXT_USAGE_MEASURED = 1,          /* the SPACE and FILES fields hold its answer */
    CORVANE_EXT_USAGE_FAILED = 2,            /* statvfs failed with usage_error */
    CORVANE_EXT_USAGE_HIDDEN = 3,            /* not measured: its mount point leads to another mount */
    CORVANE_EXT_USAGE_NETWORK_NOT_ASKED = 4, /* a network file system, and CORVANE_EXT_MOUNTS_MEASURE_NETWORK unset */
    CORVANE_EXT_USAGE_TIMED_OUT = 5,         /* no answer within the time limit of this sample */
    CORVANE_EXT_USAGE_STILL_WAITING = 6,     /* an earlier statvfs of this mount point has not returned yet */
    CORVANE_EXT_USAGE_NO_WORKER = 7          /* every worker is blocked in an earlier call */
} corvane_ext_usage;

typedef struct corvane_ext_mount {
    uint64_t present;          /* CORVANE_EXT_MOUNT_* present bits */
    uint64_t flags;            /* CORVANE_EXT_MOUNT_* flags */
    const char *mount_point;   /* as the table names it, below the handle's root */
    const char *source;        /* the device or what stands for one ("/dev/sda1", "server:/export", "tmpfs") */
    const char *type;          /* "ext4", "nfs4", "fuse.sshfs" */
    const char *fs_root;       /* the folder of its file system mounted here: "/", or another for a bind mount */
    const char *mount_options; /* per mount: "rw,nosuid,relatime" */
    const char *super_options; /* of its file system: "rw,errors=remount-ro" */
    uint64_t mount_id;
    uint64_t parent_id;
    uint32_t major;
    uint32_t minor;
    int32_t usage;       /* corvane_ext_usage */
    int32_t usage_error; /* errno of a failed statvfs, else 0 */
    uint64_t size_bytes;      /* f_blocks x f_frsize */
    uint64_t free_bytes;      /* f_bfree x f_frsize */
    uint64_t available_bytes; /* f_bavail x f_frsize: free to unprivileged users */
    uint64_t files;           /* f_files: inodes */
    uint64_t files_free;      /* f_ffree */
} corvane_ext_mount;

/* Rows of the last sample (0 when the family was not read), and row index
 * copied into *out at the caller's size: -ENODATA when the family was not
 * read, -ERANGE past the last row. */
CORVANE_EXT_API size_t corvane_ext_mount_count(const corvane_ext *handle);
CORVANE_EXT_API int corvane_ext_get_mount_row(const corvane_ext *handle, size_t index, corvane_ext_mount *out,
                                              size_t size);

/* ----------------------------------------------------------- block devices
 *
 * A row per line of /proc/diskstats, in its order, with every column the
 * kernel gives: 14 columns (the I/O counters), 18 since Linux 4.18
 * (discards), 20 since 5.5 (flushes); a group the line lacks has its bit
 * clear. Sectors are 512 bytes whatever the device's sector size. From
 * /sys/class/block/NAME ('/' of a name written as '!'): whether it is a
 * partition ("partition") or stands on other devices (a "slaves" folder
 * that is not empty: device-mapper, md), and its size ("size", sectors);
 * left out with CORVANE_EXT_DISKS_SKIP_SYSFS in the options' `disks`. */

#define CORVANE_EXT_DISK_IO (UINT64_C(1) << 0)        /* reads_* to weighted_io_time_ms */
#define CORVANE_EXT_DISK_DISCARDS (UINT64_C(1) << 1)  /* discards_* and discarded_bytes, discard_time_ms */
#define CORVANE_EXT_DISK_FLUSHES (UINT64_C(1) << 2)   /* flushes_completed, flush_time_ms */
#define CORVANE_EXT_DISK_KIND (UINT64_C(1) << 3)      /* the IS_PARTITION and IS_STACKED flags */
#define CORVANE_EXT_DISK_SIZE (UINT64_C(1) << 4)      /* size_bytes */
#define CORVANE_EXT_DISK_DEVICE_NUMBER (UINT64_C(1) << 5) /* major, minor */

#define CORVANE_EXT_DISK_IS_PARTITION (UINT64_C(1) << 0)
#define CORVANE_EXT_DISK_IS_STACKED (UINT64_C(1) << 1) /* stands on other devices */

typedef struct corvane_ext_disk {
    uint64_t present; /* CORVANE_EXT_DISK_* present bits */
    uint64_t flags;   /* CORVANE_EXT_DISK_IS_* */
    const char *name; /* "sda", "nvme0n1p2", "dm-0" */
    uint32_t major;
    uint32_t minor;
    uint64_t reads_completed;
    uint64_t reads_merged;
    uint64_t read_bytes; /* sectors read x 512 */
    uint64_t read_time_ms;
    uint64_t writes_completed;
    uint64_t writes_merged;
    uint64_t written_bytes;
    uint64_t write_time_ms;
    uint64_t in_progress; /* I/Os under way now: a gauge */
    uint64_t io_time_ms;  /* time with I/O under way */
    uint64_t weighted_io_time_ms;
    uint64_t discards_completed;
    uint64_t discards_merged;
    uint64_t discarded_bytes;
    uint64_t discard_time_ms;
    uint64_t flushes_completed;
    uint64_t flush_time_ms;
    uint64_t size_bytes;
} corvane_ext_disk;

CORVANE_EXT_API size_t corvane_ext_disk_count(const corvane_ext *handle);
CORVANE_EXT_API int corvane_ext_get_disk_row(const corvane_ext *handle, size_t index, corvane_ext_disk *out,
                                             size_t size);

/* -------------------------------------------------------------- interfaces
 *
 * A row per line of /proc/net/dev, in its order, with its sixteen counters,
 * and from /sys/class/net/NAME: operstate, carrier, mtu, speed, duplex, type
 * and address. A file that cannot be read leaves its bit clear: carrier,
 * speed and duplex of a link that is down give EINVAL, and a speed of -1 or
 * a duplex of "unknown" (virtual and unplugged links) is not a value. An
 * interface is virtual when its entry of /sys/class/net links into
 * devices/virtual/. A name that cannot be an entry there (empty, ".", "..",
 * with a '/') gets no sysfs figure. */

#define CORVANE_EXT_INTERFACE_COUNTERS (UINT64_C(1) << 0) /* the sixteen counters of /proc/net/dev */
#define CORVANE_EXT_INTERFACE_OPERSTATE (UINT64_C(1) << 1)
#define CORVANE_EXT_INTERFACE_CARRIER (UINT64_C(1) << 2)
#define CORVANE_EXT_INTERFACE_MTU (UINT64_C(1) << 3)
#define CORVANE_EXT_INTERFACE_SPEED (UINT64_C(1) << 4)
#define CORVANE_EXT_INTERFACE_DUPLEX (UINT64_C(1) << 5)
#define CORVANE_EXT_INTERFACE_TYPE (UINT64_C(1) << 6)
#define CORVANE_EXT_INTERFACE_ADDRESS (UINT64_C(1) << 7)
#define CORVANE_EXT_INTERFACE_VIRTUAL (UINT64_C(1) << 8) /* the IS_VIRTUAL flag */

#define CORVANE_EXT_INTERFACE_IS_VIRTUAL (UINT64_C(1) << 0)

/* operstate, numbered as RFC 2863 and the kernel's IF_OPER_* */
typedef enum corvane_ext_operstate {
    CORVANE_EXT_OPER_UNKNOWN = 0,
    CORVANE_EXT_OPER_NOT_PRESENT = 1,
    CORVANE_EXT_OPER_DOWN = 2,
    CORVANE_EXT_OPER_LOWER_LAYER_DOWN = 3,
    CORVANE_EXT_OPER_TESTING = 4,
    CORVANE_EXT_OPER_DORMANT = 5,
    CORVANE_EXT_OPER_UP = 6
} corvane_ext_operstate;

typedef enum corvane_ext_duplex { CORVANE_EXT_DUPLEX_HALF = 1, CORVANE_EXT_DUPLEX_FULL = 2 } corvane_ext_duplex;

typedef struct corvane_ext_interface {
    uint64_t present; /* CORVANE_EXT_INTERFACE_* present bits */
    uint64_t flags;   /* CORVANE_EXT_INTERFACE_IS_* */
    const char *name;
    uint64_t rx_bytes;
    uint64_t rx_packets;
    uint64_t rx_errors;
    uint64_t rx_dropped;
    uint64_t rx_fifo_errors;
    uint64_t rx_frame_errors;
    uint64_t rx_compressed;
    uint64_t rx_multicast;
    uint64_t tx_bytes;
    uint64_t tx_packets;
    uint64_t tx_errors;
    uint64_t tx_dropped;
    uint64_t tx_fifo_errors;
    uint64_t tx_collisions;
    uint64_t tx_carrier_errors;
    uint64_t tx_compressed;
    const char *address; /* "52:54:00:12:34:56", as sysfs writes it */
    uint64_t speed_mbps;
    uint32_t mtu;
    uint32_t type;      /* ARPHRD_*: 1 Ethernet, 772 loopback, ... */
    int32_t operstate;  /* corvane_ext_operstate */
    int32_t carrier;    /* 1 carrier, 0 none */
    int32_t duplex;     /* corvane_ext_duplex */
    int32_t reserved;   /* 0 */
} corvane_ext_interface;

CORVANE_EXT_API size_t corvane_ext_interface_count(const corvane_ext *handle);
CORVANE_EXT_API int corvane_ext_get_interface_row(const corvane_ext *handle, size_t index,
                                                  corvane_ext_interface *out, size_t size);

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

/* The cgroup's own pressure (cpu.pressure, memory.pressure, io.pressure,
 * irq.pressure of its v2 folder), as the pressure family's record; resource
 * is a corvane_ext_pressure_resource. -EINVAL for another number, -ENODATA
 * when the family was not read or the cgroup has no such file. */
CORVANE_EXT_API int corvane_ext_get_cgroup_pressure(const corvane_ext *handle, int resource, corvane_ext_pressure *out,
                                                    size_t size);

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

/* --------------------------------------------------------------- processes */

/* A row per process that could be read whole in this sample, in the order
 * of the /proc listing (rising PIDs on procfs). A process that ended while it was
 * being read has no row (it is counted in `vanished`). A PID names one
 * process only together with its start time: a PID the kernel gave again
 * has another `start_ticks`. No rates: CPU times are cumulative. With a
 * budget of kept descriptors (the options' `kept_descriptors`), each
 * process's stat on procfs stays open between samples and is read again,
 * with its /proc/PID folder for the owner where the budget has room for
 * both; the rows are those of reading by path. */

/* Every row has the fields of /proc/PID/stat; these may be missing. */
#define CORVANE_EXT_PROCESS_UID (UINT64_C(1) << 0)          /* uid */
#define CORVANE_EXT_PROCESS_COMMAND_LINE (UINT64_C(1) << 1) /* command_line ("" unreadable) */
/* resident_bytes, virtual_bytes and shared_bytes from /proc/PID/statm, the
 * kernel's exact sums; without it resident and virtual are those of stat
 * (its resident size may lag by a few pages per CPU) and shared is 0. */
#define CORVANE_EXT_PROCESS_STATM (UINT64_C(1) << 2)

/* What the processes family reads (the options' `processes`); 0: stat,
 * statm, the owner and the command line of every process. */
/* Leave out /proc/PID/statm: resident and virtual come from stat (the
 * kernel's same counters; no shared_bytes, no CORVANE_EXT_PROCESS_STATM),
 * one file less per process and sample. */
#define CORVANE_EXT_PROCESSES_WITHOUT_STATM (UINT64_C(1) << 0)

typedef struct corvane_ext_process {
    uint64_t present; /* CORVANE_EXT_PROCESS_* bits of the fields measured */
    uint64_t pid;
    uint64_t parent_pid;
    /* The owner of the folder /proc/PID: the effective uid (also of a
     * process that is not dumpable, whose files are root's); names are the
     * caller's to look up. */
    uint64_t uid;
    uint32_t state; /* the kernel's letter: 'R', 'S', 'D', 'Z', 'T', 't', 'I', 'X', ... */
    int32_t nice;   /* -20 to 19 */
    int64_t priority; /* as the kernel gives it; negative for real-time policies */
    uint64_t threads;
    double user_seconds;   /* CPU time in user mode */
    double system_seconds; /* CPU time in the kernel on its behalf */
    uint64_t resident_bytes;
    uint64_t virtual_bytes;
    uint64_t start_ticks;  /* start after boot in clock ticks: with the PID, who it is */
    double start_seconds;  /* the same in seconds after boot */
    const char *name;         /* its command name (comm), whole: may hold blanks, ')' or newlines */
    /* Its arguments joined by blanks; "" for kernel threads and zombies.
     * Read when the handle first sees the process and again after an exec
     * (a new name): a process that rewrites its own arguments later keeps
     * those of its first sample, as htop shows them by default. */
    const char *command_line;
    uint32_t kernel_thread;   /* 1 for a thread of the kernel, else 0 */
    uint32_t reserved;        /* 0 */
    uint64_t shared_bytes;    /* resident pages backed by files or shared memory */
} corvane_ext_process;

/* The whole of the last sample. */
typedef struct corvane_ext_processes {
    uint64_t present;   /* no optional fields yet: 0 */
    uint64_t processes; /* rows */
    uint64_t threads;   /* their threads together */
    uint64_t kernel_threads; /* rows that are threads of the kernel */
    uint64_t running;   /* rows by state: 'R' */
    uint64_t sleeping;  /* 'S' */
    uint64_t disk_sleep; /* 'D' */
    uint64_t stopped;   /* 'T' and 't' */
    uint64_t zombie;    /* 'Z' */
    uint64_t idle;      /* 'I' */
    uint64_t other;     /* any other letter */
    uint64_t vanished;  /* listed, but ended before it could be read: no row */
    uint64_t unreadable; /* listed and there, but its stat could not be read or made no sense: no row */
} corvane_ext_processes;

CORVANE_EXT_API int corvane_ext_get_processes(const corvane_ext *handle, corvane_ext_processes *out,
                                              size_t size);
/* Rows of the last sample; 0 when the family was not read. */
CORVANE_EXT_API size_t corvane_ext_process_count(const corvane_ext *handle);
/* Copies row index; -ERANGE past the last, -ENODATA when not read. */
CORVANE_EXT_API int corvane_ext_get_process_row(const corvane_ext *handle, size_t index,
                                                corvane_ext_process *out, size_t size);


#ifdef __cplusplus
}
#endif

#endif
