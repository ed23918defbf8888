/* Prints the cgroup record of the process it runs in, one "name value" line
 * a field, for tests that run it inside cgroups they made. It first spins
 * for the milliseconds of its argument (so that a CPU quota throttles it),
 * and after printing waits for the end of its input, so the caller can read
 * the cgroup's files while it is still there. */
#define _POSIX_C_SOURCE 200809L
#include "corvane_ext.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

#define FIELD(name) printf(#name " %" PRIu64 "\n", (uint64_t)c.name)

int main(int argc, char **argv) {
    corvane_ext_options options = {.size = sizeof options, .families = CORVANE_EXT_CGROUP};
    corvane_ext *handle = NULL;
    corvane_ext_cgroup c;
    const double spin = argc > 1 ? atof(argv[1]) / 1000.0 : 0;
    const double start = now();
    volatile unsigned long sink = 0;
    while (now() - start < spin) sink++;
    if (corvane_ext_open(&options, &handle) != 0 || corvane_ext_sample(handle) != 0) return 2;
    printf("status %d\n", (int)corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_CGROUP));
    printf("error %s\n", corvane_ext_family_error(handle, CORVANE_EXT_FAMILY_CGROUP));
    if (corvane_ext_get_cgroup(handle, &c, sizeof c) == 0) {
        printf("path %s\n", c.path ? c.path : "-");
        printf("memory_folder %s\n", c.memory_folder ? c.memory_folder : "-");
        printf("cpu_folder %s\n", c.cpu_folder ? c.cpu_folder : "-");
        printf("cpuset_cpus %s\n", c.cpuset_cpus ? c.cpuset_cpus : "-");
        printf("effective_cpus %.6f\n", c.effective_cpus);
        printf("throttled_share %.9f\n", c.throttled_share);
        FIELD(present); FIELD(version); FIELD(lxcfs);
        FIELD(memory_usage_bytes); FIELD(memory_limit_bytes); FIELD(memory_high_bytes);
        FIELD(swap_usage_bytes); FIELD(swap_limit_bytes);
        FIELD(memory_anon_bytes); FIELD(memory_file_bytes); FIELD(memory_active_file_bytes);
        FIELD(memory_inactive_file_bytes); FIELD(memory_shmem_bytes); FIELD(memory_kernel_bytes);
        FIELD(memory_sock_bytes); FIELD(memory_events_oom_kill); FIELD(memory_failcnt);
        FIELD(cpu_quota_us); FIELD(cpu_period_us); FIELD(cpuset_cpu_count);
        FIELD(cpu_usage_ns); FIELD(cpu_user_ns); FIELD(cpu_system_ns);
        FIELD(cpu_periods); FIELD(cpu_throttled_periods); FIELD(cpu_throttled_ns);
        FIELD(pids_current); FIELD(pids_max); FIELD(online_cpu_count); FIELD(memtotal_bytes);
        FIELD(effective_memory_bytes); FIELD(working_set_bytes);
        FIELD(effective_cpus_bound); FIELD(effective_memory_bound);
    }
    printf("end\n");
    fflush(stdout);
    corvane_ext_close(handle);
    while (getchar() != EOF) {
    }
    return (int)(sink & 0);
}
