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
    CORVANE_EXT_FAMILY_LOAD = 0,      /* /proc/loadavg */
    CORVANE_EXT_FAMILY_PROCESSES = 9, /* /proc/PID/stat and cmdline of every process */
    CORVANE_EXT_FAMILY_LAST_POSSIBLE = 63 /* no family: the highest number one may get */
} corvane_ext_family;

#define CORVANE_EXT_FAMILY_BIT(family) (UINT64_C(1) << (family))
#define CORVANE_EXT_LOAD CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_LOAD)
#define CORVANE_EXT_PROCESSES CORVANE_EXT_FAMILY_BIT(CORVANE_EXT_FAMILY_PROCESSES)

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

/* --------------------------------------------------------------- processes */

/* A row per process that could be read whole in this sample, in the order
 * of the /proc listing (rising PIDs on procfs). A process that ended while it was
 * being read has no row (it is counted in `vanished`). A PID names one
 * process only together with its start time: a PID the kernel gave again
 * has another `start_ticks`. No rates: CPU times are cumulative. */

/* Every row has the fields of /proc/PID/stat; these may be missing. */
#define CORVANE_EXT_PROCESS_UID (UINT64_C(1) << 0)          /* uid */
#define CORVANE_EXT_PROCESS_COMMAND_LINE (UINT64_C(1) << 1) /* command_line ("" unreadable) */
/* resident_bytes, virtual_bytes and shared_bytes from /proc/PID/statm, the
 * kernel's exact sums; without it resident and virtual are those of stat
 * (its resident size may lag by a few pages per CPU) and shared is 0. */
#define CORVANE_EXT_PROCESS_STATM (UINT64_C(1) << 2)

typedef struct corvane_ext_process {
    uint64_t present; /* CORVANE_EXT_PROCESS_* bits of the fields measured */
    uint64_t pid;
    uint64_t parent_pid;
    /* The owner of /proc/PID: the effective uid, or 0 (root) for a process
     * that made itself not dumpable; names are the caller's to look up. */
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
