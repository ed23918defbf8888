/* app.c: cc app.c $(pkg-config --cflags --libs corvane-ext) */
#include <corvane_ext.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    corvane_ext_options options = {
        .size = sizeof options,
        .root = NULL, /* "/"; "/host" for a host's files mounted in a container */
        .families = CORVANE_EXT_LOAD | CORVANE_EXT_CPU | CORVANE_EXT_MEMORY,
        .cpu = CORVANE_EXT_CPU_READ_FREQUENCY, /* each core's clock too */
    };
    corvane_ext *ext;
    int rc = corvane_ext_open(&options, &ext);
    if (rc != 0) {
        fprintf(stderr, "corvane_ext_open: %s\n", strerror(-rc));
        return 1;
    }
    if (corvane_ext_sample(ext) != 0) {
        fprintf(stderr, "%s\n", corvane_ext_error(ext));
        corvane_ext_close(ext);
        return 1;
    }

    corvane_ext_load load;
    if (corvane_ext_get_load(ext, &load, sizeof load) == 0)
        printf("load %.2f, %" PRIu64 " of %" PRIu64 " tasks runnable\n", load.load1, load.runnable, load.tasks);
    else /* the family says why: "/proc/loadavg: Permission denied" */
        fprintf(stderr, "%s\n", corvane_ext_family_error(ext, CORVANE_EXT_FAMILY_LOAD));

    for (size_t i = 0; i < corvane_ext_cpu_core_count(ext); i++) {
        corvane_ext_cpu_times core;
        if (corvane_ext_get_cpu_core(ext, i, &core, sizeof core) != 0) continue;
        printf("cpu%" PRIu64 ": %.2f s user, %.2f s idle", core.core, core.user, core.idle);
        if (core.present & CORVANE_EXT_CPU_TIMES_FREQUENCY) printf(", %.0f MHz", core.frequency_mhz);
        printf("\n");
    }

    corvane_ext_memory memory;
    if (corvane_ext_get_memory(ext, &memory, sizeof memory) == 0 && (memory.present & CORVANE_EXT_MEMORY_AVAILABLE))
        printf("%" PRIu64 " of %" PRIu64 " bytes available\n", memory.available, memory.total);
    corvane_ext_close(ext);
    return 0;
}
