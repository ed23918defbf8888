/* The library's sampling cycle, or its snapshot, as one "cycle" of the
 * reference programs' timing harness (bench.h: options, output), so that
 * the three run and report alike. */
#include "bench.h" /* first: it sets _GNU_SOURCE */

#include "corvane.h"
#include "thread_count_method.h"

static void bench_init(void)
{
#ifdef CYCLE_TIMER_LISTING
    if (cycle_timer_count_threads_by_listing() != 0) {
        fprintf(stderr, "this build of the backend cannot be told how to count threads\n");
        exit(1);
    }
#endif
    if (corvane_init() != 0) {
        fprintf(stderr, "corvane_init: %s\n", corvane_last_error());
        exit(1);
    }
}

static void bench_cycle(void)
{
#ifdef CYCLE_TIMER_SNAPSHOT
    const char *volatile json = corvane_get_snapshot_json();
    (void)json;
#else
    corvane_collect();
#endif
}

static void bench_describe(FILE *out)
{
    fprintf(out, "%s: cpus=%u mounts=%d ifaces=%d procs=%u threads=%u\n", CYCLE_TIMER_NAME,
            g_cpu_info.core_count, g_disk_count, g_net_count, g_sys_info.process_count,
            g_sys_info.thread_count);
}

int main(int argc, char **argv)
{
    return bench_main(argc, argv, CYCLE_TIMER_NAME);
}
