/* A program built against an installed corvane, through pkg-config or the
 * CMake package. It prints the figures the tests compare with this host,
 * and the file the library was loaded from. */
#define _GNU_SOURCE
#include <corvane.h>
#include <dlfcn.h>
#include <stdio.h>

int main(void) {
    if (corvane_init() != 0 || corvane_collect() != 0) {
        fprintf(stderr, "corvane: %s\n", corvane_last_error());
        return 1;
    }
    corvane_cpu_info cpu;
    corvane_mem_info mem;
    if (corvane_get_cpu(&cpu) != 0 || corvane_get_memory(&mem) != 0) {
        fprintf(stderr, "corvane: %s\n", corvane_last_error());
        return 1;
    }
    Dl_info where;
    if (dladdr((void *)&corvane_init, &where) == 0 || where.dli_fname == NULL) return 1;
    printf("library %s\n", where.dli_fname);
    printf("cores %u\n", cpu.core_count);
    printf("memory_total %llu\n", (unsigned long long)mem.total_physical_bytes);
    printf("disks %d\n", g_disk_count);
    printf("snapshot %s\n", corvane_get_snapshot_json());
    corvane_cleanup();
    return 0;
}
