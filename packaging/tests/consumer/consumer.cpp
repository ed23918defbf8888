// The C++ consumer, built through find_package(corvane): the same lines as
// consumer.c, so one check reads both.
#include <corvane.h>
#include <dlfcn.h>

#include <cstdio>

int main() {
    if (corvane_init() != 0 || corvane_collect() != 0) {
        std::fprintf(stderr, "corvane: %s\n", corvane_last_error());
        return 1;
    }
    corvane_cpu_info cpu{};
    corvane_mem_info mem{};
    if (corvane_get_cpu(&cpu) != 0 || corvane_get_memory(&mem) != 0) {
        std::fprintf(stderr, "corvane: %s\n", corvane_last_error());
        return 1;
    }
    Dl_info where{};
    if (dladdr(reinterpret_cast<void *>(&corvane_init), &where) == 0 || where.dli_fname == nullptr)
        return 1;
    std::printf("library %s\n", where.dli_fname);
    std::printf("cores %u\n", cpu.core_count);
    std::printf("memory_total %llu\n", static_cast<unsigned long long>(mem.total_physical_bytes));
    std::printf("disks %d\n", g_disk_count);
    std::printf("snapshot %s\n", corvane_get_snapshot_json());
    corvane_cleanup();
    return 0;
}
