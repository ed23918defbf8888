/* The companion library's side of bench/run-ext-bench: a program that, as
 * any consumer of libcorvane-ext would, opens one handle on "/" with the
 * families named on its command line, then, for each number N read from
 * standard input, takes N samples, copies every record and row of each out,
 * and answers one line: the process CPU time and the wall time the N took,
 * in seconds.
 *
 *   corvane_ext_sampler [--frequency] [--no-process-count] [--disk-counters-only] [--kept N] FAMILY...
 *                                    (load cpu memory pressure host
 *                                    filesystems disks net; --frequency:
 *                                    each core's clock with the cpu family;
 *                                    --no-process-count: the host family
 *                                    without its process and thread count;
 *                                    --disk-counters-only: the block devices'
 *                                    columns of /proc/diskstats alone, no
 *                                    /sys/class/block; --kept: at most N
 *                                    descriptors kept between samples)
 *
 * Without --kept it keeps up to a quarter of its RLIMIT_NOFILE soft limit:
 * a long-running consumer has its samples read procfs and sysfs files
 * again through descriptors kept open, and leaves the rest of its
 * descriptors to itself.
 *   corvane_ext_sampler --known     the names this build knows, one line
 *
 * It writes nothing else to standard output; errors go to standard error
 * with status 1 (2 for a wrong command line). */
#define _POSIX_C_SOURCE 200809L
#include "corvane_ext.h"

#include <sys/resource.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct family_name {
    const char *name;
    uint64_t bit;
};

/* The families of this header; those of a later header are named once it
 * has them. */
static const struct family_name k_families[] = {
    {"load", CORVANE_EXT_LOAD},
    {"cpu", CORVANE_EXT_CPU},
    {"memory", CORVANE_EXT_MEMORY},
    {"pressure", CORVANE_EXT_PRESSURE},
    {"host", CORVANE_EXT_HOST},
#ifdef CORVANE_EXT_FILESYSTEMS
    {"filesystems", CORVANE_EXT_FILESYSTEMS},
#endif
#ifdef CORVANE_EXT_DISKS
    {"disks", CORVANE_EXT_DISKS},
#endif
#ifdef CORVANE_EXT_NET
    {"net", CORVANE_EXT_NET},
#endif
};
#define FAMILY_COUNT (sizeof k_families / sizeof k_families[0])

static double seconds(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* What a consumer does with a sample: every record and row copied out. */
static uint64_t copy_out(const corvane_ext *h) {
    uint64_t sum = 0;
    corvane_ext_load load;
    corvane_ext_cpu cpu;
    corvane_ext_cpu_times times;
    corvane_ext_memory memory;
    corvane_ext_vmstat vmstat;
    corvane_ext_pressure pressure;
    corvane_ext_host host;
    size_t i;
    int resource;
    if (corvane_ext_get_load(h, &load, sizeof load) == 0) sum += load.present;
    if (corvane_ext_get_cpu(h, &cpu, sizeof cpu) == 0) sum += cpu.present;
    if (corvane_ext_get_cpu_total(h, &times, sizeof times) == 0) sum += times.present;
    for (i = 0; i < corvane_ext_cpu_core_count(h); i++)
        if (corvane_ext_get_cpu_core(h, i, &times, sizeof times) == 0) sum += times.present;
    if (corvane_ext_get_memory(h, &memory, sizeof memory) == 0) sum += memory.present;
    if (corvane_ext_get_vmstat(h, &vmstat, sizeof vmstat) == 0) sum += vmstat.present;
    for (resource = CORVANE_EXT_PRESSURE_CPU; resource <= CORVANE_EXT_PRESSURE_IRQ; resource++)
        if (corvane_ext_get_pressure(h, resource, &pressure, sizeof pressure) == 0) sum += pressure.present;
    if (corvane_ext_get_host(h, &host, sizeof host) == 0) sum += host.present;
#ifdef CORVANE_EXT_FILESYSTEMS
    for (i = 0; i < corvane_ext_mount_count(h); i++) {
        corvane_ext_mount mount;
        if (corvane_ext_get_mount_row(h, i, &mount, sizeof mount) == 0) sum += mount.present;
    }
#endif
#ifdef CORVANE_EXT_DISKS
    for (i = 0; i < corvane_ext_disk_count(h); i++) {
        corvane_ext_disk disk;
        if (corvane_ext_get_disk_row(h, i, &disk, sizeof disk) == 0) sum += disk.present;
    }
#endif
#ifdef CORVANE_EXT_NET
    for (i = 0; i < corvane_ext_interface_count(h); i++) {
        corvane_ext_interface interface;
        if (corvane_ext_get_interface_row(h, i, &interface, sizeof interface) == 0) sum += interface.present;
    }
#endif
    return sum;
}

/* A quarter of the soft limit of open descriptors. */
static uint64_t default_kept_descriptors(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return (uint64_t)limit.rlim_cur / 4;
}

int main(int argc, char **argv) {
    corvane_ext_options options;
    corvane_ext *handle = NULL;
    char line[64];
    volatile uint64_t sink = 0; /* keeps the copies from being optimised away */
    size_t f;
    int a, rc;
    if (argc == 2 && strcmp(argv[1], "--known") == 0) {
        for (f = 0; f < FAMILY_COUNT; f++)
            if (corvane_ext_known_families() & k_families[f].bit) printf("%s%s", f ? " " : "", k_families[f].name);
        printf("\n");
        return 0;
    }
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.kept_descriptors = default_kept_descriptors();
    for (a = 1; a < argc; a++) {
        if (strcmp(argv[a], "--frequency") == 0) {
            options.cpu = CORVANE_EXT_CPU_READ_FREQUENCY;
            continue;
        }
        if (strcmp(argv[a], "--no-process-count") == 0) {
            options.host = CORVANE_EXT_HOST_SKIP_PROCESS_COUNT;
            continue;
        }
#ifdef CORVANE_EXT_DISKS_SKIP_SYSFS
        if (strcmp(argv[a], "--disk-counters-only") == 0) {
            options.disks = CORVANE_EXT_DISKS_SKIP_SYSFS;
            continue;
        }
#endif
        if (strcmp(argv[a], "--kept") == 0 && a + 1 < argc) {
            options.kept_descriptors = strtoull(argv[++a], NULL, 10);
            continue;
        }
        for (f = 0; f < FAMILY_COUNT && strcmp(argv[a], k_families[f].name) != 0; f++) {
        }
        if (f == FAMILY_COUNT) {
            fprintf(stderr, "corvane_ext_sampler: no family \"%s\" in this build\n", argv[a]);
            return 2;
        }
        options.families |= k_families[f].bit;
    }
    rc = corvane_ext_open(&options, &handle);
    if (rc != 0) {
        fprintf(stderr, "corvane_ext_sampler: open: %s\n", strerror(-rc));
        return 1;
    }
    while (fgets(line, sizeof line, stdin) != NULL) {
        const long n = strtol(line, NULL, 10);
        const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = seconds(CLOCK_MONOTONIC);
        long i;
        for (i = 0; i < n; i++) {
            rc = corvane_ext_sample(handle);
            if (rc != 0) {
                fprintf(stderr, "corvane_ext_sampler: sample: %s\n", corvane_ext_error(handle));
                corvane_ext_close(handle);
                return 1;
            }
            sink += copy_out(handle);
        }
        printf("%.9f %.9f\n", seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0, seconds(CLOCK_MONOTONIC) - wall0);
        fflush(stdout);
    }
    corvane_ext_close(handle);
    return 0;
}
