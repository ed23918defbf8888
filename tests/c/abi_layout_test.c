/* The records' memory layout as a C caller sees it, on x86-64 and other LP64
 * targets with natural alignment, and the accessors' copies of the exported
 * globals. The expected numbers are worked out by hand from the field lists:
 * a field starts at the next multiple of its own size, a record's size is
 * rounded up to its widest field. */
#include "corvane.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Compares the layout and signedness of the library's record types with hand-computed numbers,
   then collects once and compares what the accessors copy out with the exported globals. Each
   comparison adds one to either passed or failed and execution carries on, so one run reports
   every mismatch, and main turns failed into the exit status. The order matters: checks of the
   state at load come before the first corvane_collect, and the check of corvane_cleanup needs the
   data which that collection left behind. */
static int passed;
static int failed;

/* A failure is recorded but does not stop the caller. Code that would be unsafe after a failed
   check therefore needs its own guard, as the row comparisons in check_copies have. */
static void check(int ok, const char *what) {
    if (ok) {
        passed++;
    } else {
        failed++;
        printf("FAILED: %s\n", what);
    }
}

/* Used instead of check where the actual value helps to find a moved field. The casts match %lu;
   on LP64 unsigned long is as wide as size_t, so nothing is cut off. */
static void check_number(const char *what, size_t got, size_t want) {
    if (got == want) {
        passed++;
    } else {
        failed++;
        printf("FAILED: %s is %lu, expected %lu\n", what, (unsigned long)got, (unsigned long)want);
    }
}

/* The # operator puts the type's name into the message as it was written, so a failure line
   identifies the record. */
#define SIZE(type, want) check_number("sizeof(" #type ")", sizeof(type), want)
/* Offset and size are both needed. Swapping two fields of equal size changes only offsets, while
   narrowing a field that is followed by padding can leave every offset as it was. The null pointer
   is never followed, because sizeof does not evaluate its operand here. */
#define FIELD(type, field, offset, size)                                                   \
    do {                                                                                   \
        check_number("offsetof(" #type ", " #field ")", offsetof(type, field), offset);    \
        check_number("sizeof(" #type "." #field ")", sizeof(((type *)0)->field), size);    \
    } while (0)

/* Integer fields are unsigned (is_up is the one signed field); times, rates
 * held as doubles and percentages take fractions. */
#define UNSIGNED(type, field)                                                              \
    do {                                                                                   \
        type v;                                                                            \
        memset(&v, 0, sizeof v);                                                           \
        v.field = 0;                                                                       \
        v.field--;                                                                         \
        check(v.field > 0, #type "." #field " is unsigned");                               \
    } while (0)
/* In an unsigned field, -1 would read back as the largest value of the type and the comparison
   with 0 would fail. */
#define SIGNED(type, field)                                                                \
    do {                                                                                   \
        type v;                                                                            \
        memset(&v, 0, sizeof v);                                                           \
        v.field = -1;                                                                      \
        check(v.field < 0, #type "." #field " is signed");                                 \
    } while (0)
/* 0.5 has an exact binary form, so == is reliable here, while an integer field would truncate it
   to 0. A float would pass as well; the 8-byte size given to FIELD is what rules that out. */
#define FRACTIONAL(type, field)                                                            \
    do {                                                                                   \
        type v;                                                                            \
        memset(&v, 0, sizeof v);                                                           \
        v.field = 0.5;                                                                     \
        check(v.field == 0.5, #type "." #field " holds fractions");                        \
    } while (0)

/* The expected sizes further down are built on these capacities, so changing one means reworking
   them too: 128 cores give the 7168 bytes of cores, and 64 rows give the sizes of g_disks and
   g_nets. */
static void check_capacities(void) {
    check_number("CORVANE_MAX_CORES", CORVANE_MAX_CORES, 128);
    check_number("CORVANE_MAX_DISKS", CORVANE_MAX_DISKS, 64);
    check_number("CORVANE_MAX_NETS", CORVANE_MAX_NETS, 64);
    check_number("CORVANE_ERROR_SIZE", CORVANE_ERROR_SIZE, 1024);
}

/* Six doubles fill bytes 0 to 48 and frequency_mhz ends at 52, which rounds up to 56. Those 4
   trailing bytes count in every row of corvane_cpu_info. */
static void check_core_info(void) {
    SIZE(corvane_core_info, 56);
    FIELD(corvane_core_info, user_seconds, 0, 8);
    FIELD(corvane_core_info, system_seconds, 8, 8);
    FIELD(corvane_core_info, idle_seconds, 16, 8);
    FIELD(corvane_core_info, interrupt_seconds, 24, 8);
    FIELD(corvane_core_info, dpc_seconds, 32, 8);
    FIELD(corvane_core_info, usage_percent, 40, 8);
    FIELD(corvane_core_info, frequency_mhz, 48, 4);
    FRACTIONAL(corvane_core_info, user_seconds);
    FRACTIONAL(corvane_core_info, system_seconds);
    FRACTIONAL(corvane_core_info, idle_seconds);
    FRACTIONAL(corvane_core_info, interrupt_seconds);
    FRACTIONAL(corvane_core_info, dpc_seconds);
    FRACTIONAL(corvane_core_info, usage_percent);
    UNSIGNED(corvane_core_info, frequency_mhz);
}

static void check_cpu_info(void) {
    /* 4-byte count, padding to 8, 128 rows of 56 bytes, then a double */
    SIZE(corvane_cpu_info, 7184);
    FIELD(corvane_cpu_info, core_count, 0, 4);
    /* 128 rows of 56 bytes are 7168, so the array ends at 8 + 7168 = 7176, already a multiple of
       8, and the total follows without a gap. */
    FIELD(corvane_cpu_info, cores, 8, 7168);
    FIELD(corvane_cpu_info, total_usage_percent, 7176, 8);
    UNSIGNED(corvane_cpu_info, core_count);
    FRACTIONAL(corvane_cpu_info, total_usage_percent);
}

/* Eight 8-byte fields leave no padding: 8 * 8 = 64. Exchanging two of the byte counts would keep
   the size, so only the offsets can reveal it. */
static void check_mem_info(void) {
    SIZE(corvane_mem_info, 64);
    FIELD(corvane_mem_info, total_physical_bytes, 0, 8);
    FIELD(corvane_mem_info, available_physical_bytes, 8, 8);
    FIELD(corvane_mem_info, total_commit_bytes, 16, 8);
    FIELD(corvane_mem_info, committed_bytes, 24, 8);
    FIELD(corvane_mem_info, pool_paged_bytes, 32, 8);
    FIELD(corvane_mem_info, pool_nonpaged_bytes, 40, 8);
    FIELD(corvane_mem_info, cache_bytes, 48, 8);
    FIELD(corvane_mem_info, memory_load_percent, 56, 8);
    UNSIGNED(corvane_mem_info, total_physical_bytes);
    UNSIGNED(corvane_mem_info, available_physical_bytes);
    UNSIGNED(corvane_mem_info, total_commit_bytes);
    UNSIGNED(corvane_mem_info, committed_bytes);
    UNSIGNED(corvane_mem_info, pool_paged_bytes);
    UNSIGNED(corvane_mem_info, pool_nonpaged_bytes);
    UNSIGNED(corvane_mem_info, cache_bytes);
    FRACTIONAL(corvane_mem_info, memory_load_percent);
}

/* The two 4-byte rates share bytes 96 to 104, so queue_length is aligned without padding and the
   record ends at 112. */
static void check_disk_info(void) {
    SIZE(corvane_disk_info, 112);
    FIELD(corvane_disk_info, name, 0, 64);
    FIELD(corvane_disk_info, total_bytes, 64, 8);
    FIELD(corvane_disk_info, free_bytes, 72, 8);
    FIELD(corvane_disk_info, read_bytes_sec, 80, 8);
    FIELD(corvane_disk_info, write_bytes_sec, 88, 8);
    FIELD(corvane_disk_info, read_iops, 96, 4);
    FIELD(corvane_disk_info, write_iops, 100, 4);
    FIELD(corvane_disk_info, queue_length, 104, 8);
    /* The 64 bytes of the whole array would also fit 32 two-byte characters; the element size
       settles that they are single bytes. */
    check_number("sizeof(corvane_disk_info.name[0])", sizeof(((corvane_disk_info *)0)->name[0]), 1);
    UNSIGNED(corvane_disk_info, total_bytes);
    UNSIGNED(corvane_disk_info, free_bytes);
    UNSIGNED(corvane_disk_info, read_bytes_sec);
    UNSIGNED(corvane_disk_info, write_bytes_sec);
    UNSIGNED(corvane_disk_info, read_iops);
    UNSIGNED(corvane_disk_info, write_iops);
    FRACTIONAL(corvane_disk_info, queue_length);
}

static void check_net_info(void) {
    /* ends at 180 after is_up, rounded up to a multiple of 8 */
    SIZE(corvane_net_info, 184);
    FIELD(corvane_net_info, name, 0, 128);
    FIELD(corvane_net_info, bytes_recv_sec, 128, 8);
    FIELD(corvane_net_info, bytes_sent_sec, 136, 8);
    FIELD(corvane_net_info, packets_recv_sec, 144, 8);
    FIELD(corvane_net_info, packets_sent_sec, 152, 8);
    FIELD(corvane_net_info, errors_in, 160, 8);
    FIELD(corvane_net_info, errors_out, 168, 8);
    FIELD(corvane_net_info, is_up, 176, 4);
    check_number("sizeof(corvane_net_info.name[0])", sizeof(((corvane_net_info *)0)->name[0]), 1);
    UNSIGNED(corvane_net_info, bytes_recv_sec);
    UNSIGNED(corvane_net_info, bytes_sent_sec);
    UNSIGNED(corvane_net_info, packets_recv_sec);
    UNSIGNED(corvane_net_info, packets_sent_sec);
    UNSIGNED(corvane_net_info, errors_in);
    UNSIGNED(corvane_net_info, errors_out);
    SIGNED(corvane_net_info, is_up);
}

static void check_sys_info(void) {
    /* three 4-byte counts from 8 to 20, padding to 24 */
    SIZE(corvane_sys_info, 40);
    FIELD(corvane_sys_info, uptime_seconds, 0, 8);
    FIELD(corvane_sys_info, process_count, 8, 4);
    FIELD(corvane_sys_info, thread_count, 12, 4);
    FIELD(corvane_sys_info, handle_count, 16, 4);
    FIELD(corvane_sys_info, context_switches_sec, 24, 8);
    FIELD(corvane_sys_info, system_calls_sec, 32, 8);
    UNSIGNED(corvane_sys_info, uptime_seconds);
    UNSIGNED(corvane_sys_info, process_count);
    UNSIGNED(corvane_sys_info, thread_count);
    UNSIGNED(corvane_sys_info, handle_count);
    UNSIGNED(corvane_sys_info, context_switches_sec);
    UNSIGNED(corvane_sys_info, system_calls_sec);
}

/* Has to run before check_copies, since g_initialized is expected to be 0 still. The array sizes
   cover all rows, 64 * 112 = 7168 for g_disks and 64 * 184 = 11776 for g_nets, whatever the counts
   are. */
static void check_globals(void) {
    check_number("sizeof g_cpu_info", sizeof g_cpu_info, 7184);
    check_number("sizeof g_mem_info", sizeof g_mem_info, 64);
    check_number("sizeof g_disks", sizeof g_disks, 64 * 112);
    check_number("sizeof g_nets", sizeof g_nets, 64 * 184);
    check_number("sizeof g_sys_info", sizeof g_sys_info, 40);
    check_number("sizeof g_disk_count", sizeof g_disk_count, sizeof(int));
    check_number("sizeof g_net_count", sizeof g_net_count, sizeof(int));
    check_number("sizeof g_initialized", sizeof g_initialized, sizeof(int));
    check(g_initialized == 0, "g_initialized is 0 at load");
}

/* Caller rows are filled with a pattern first, so that rows the accessor
 * must not write show. */
static corvane_cpu_info s_cpu;
static corvane_mem_info s_mem;
static corvane_sys_info s_sys;
/* One row more than the capacity, so that even a full table of 64 leaves a row whose pattern can
   be checked. */
static corvane_disk_info s_disks[CORVANE_MAX_DISKS + 1];
static corvane_net_info s_nets[CORVANE_MAX_NETS + 1];

/* Reads through unsigned char because 0xA5 is 165, which a signed char could not hold and would
   never equal. A length of 0 gives 1. */
static int untouched(const void *p, size_t n) {
    const unsigned char *bytes = (const unsigned char *)p;
    size_t i;
    for (i = 0; i < n; i++)
        if (bytes[i] != 0xA5) return 0;
    return 1;
}

static void check_copies(void) {
    /* Starting at -1 makes a count that was never written visible: it fails the range tests below,
       so no row is compared with it. */
    int disks = -1, nets = -1;
    memset(&s_cpu, 0xA5, sizeof s_cpu);
    memset(&s_mem, 0xA5, sizeof s_mem);
    memset(&s_sys, 0xA5, sizeof s_sys);
    memset(s_disks, 0xA5, sizeof s_disks);
    memset(s_nets, 0xA5, sizeof s_nets);

    /* Everything below relies on this one collection. The globals are compared with copies taken
       from it, with no second collect in between that could change them. */
    check(corvane_collect() == 0, "corvane_collect succeeds");
    check(g_initialized == 1, "g_initialized is 1 after corvane_collect");
    check(corvane_get_cpu(&s_cpu) == 0, "corvane_get_cpu succeeds");
    check(corvane_get_memory(&s_mem) == 0, "corvane_get_memory succeeds");
    check(corvane_get_system(&s_sys) == 0, "corvane_get_system succeeds");
    check(corvane_get_disks(s_disks, CORVANE_MAX_DISKS + 1, &disks) == 0,
          "corvane_get_disks succeeds");
    check(corvane_get_network(s_nets, CORVANE_MAX_NETS + 1, &nets) == 0,
          "corvane_get_network succeeds");

    /* Without these two checks, an all-zero copy of an all-zero global would pass the comparisons
       that follow. */
    check(g_cpu_info.core_count > 0, "g_cpu_info holds cores");
    check(g_mem_info.total_physical_bytes > 0, "g_mem_info holds the memory size");
    /* memcmp includes padding, such as the 4 bytes after core_count. A copy made field by field
       could leave 0xA5 there and fail, so the accessors are held to copying whole records. */
    check(memcmp(&s_cpu, &g_cpu_info, sizeof s_cpu) == 0, "the CPU copy equals g_cpu_info");
    check(memcmp(&s_mem, &g_mem_info, sizeof s_mem) == 0, "the memory copy equals g_mem_info");
    check(memcmp(&s_sys, &g_sys_info, sizeof s_sys) == 0, "the system copy equals g_sys_info");
    check(disks == g_disk_count, "the disk count equals g_disk_count");
    check(nets == g_net_count, "the interface count equals g_net_count");
    /* The range keeps memcmp inside the 64 rows of g_disks and the remainder at one row or more.
       With 3 disks, 3 * 112 = 336 bytes are compared and the other 62 rows must still hold the
       pattern. */
    if (disks >= 0 && disks <= CORVANE_MAX_DISKS) {
        check(memcmp(s_disks, g_disks, sizeof s_disks[0] * (size_t)disks) == 0,
              "the disk rows equal g_disks");
        check(untouched(s_disks + disks,
                        sizeof s_disks[0] * (size_t)(CORVANE_MAX_DISKS + 1 - disks)),
              "the disk rows after the count are untouched");
    }
    /* Same bounds as for the disks: with 2 interfaces, 368 bytes are compared and 63 rows must be
       untouched. A count of 0 compares nothing and expects all 65 rows to be untouched. */
    if (nets >= 0 && nets <= CORVANE_MAX_NETS) {
        check(memcmp(s_nets, g_nets, sizeof s_nets[0] * (size_t)nets) == 0,
              "the interface rows equal g_nets");
        check(untouched(s_nets + nets,
                        sizeof s_nets[0] * (size_t)(CORVANE_MAX_NETS + 1 - nets)),
              "the interface rows after the count are untouched");
    }
}

int main(void) {
    /* First of all, while the library is as it was loaded. */
    check(strcmp(corvane_last_error(), "None") == 0, "the last-error text is \"None\" at load");
    check_capacities();
    check_core_info();
    check_cpu_info();
    check_mem_info();
    check_disk_info();
    check_net_info();
    check_sys_info();
    check_globals();
    check_copies();

    /* One string and one integer argument show that the variable arguments arrive in order and
       with their types intact from a C caller. */
    corvane_set_error("%s called with %d", "a C caller", 3);
    check(strcmp(corvane_last_error(), "a C caller called with 3") == 0,
          "corvane_set_error formats as printf does");
    /* Comes after check_copies, which saw g_initialized at 1 and a memory size above 0, so the
       zeros expected here are a real change. */
    corvane_cleanup();
    check(g_initialized == 0 && g_disk_count == 0 && g_net_count == 0 &&
              g_mem_info.total_physical_bytes == 0,
          "corvane_cleanup zeroes the globals");

    printf("%d passed, %d failed\n", passed, failed);
    /* Returns 1 rather than the number of failures, because an exit status keeps only its low 8
       bits on POSIX systems and 256 failures would look like success. */
    return failed == 0 ? 0 : 1;
}
