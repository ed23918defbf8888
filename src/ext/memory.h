// The memory family: /proc/meminfo and (unless the handle leaves it out)
// /proc/vmstat.
#ifndef CORVANE_EXT_MEMORY_H
#define CORVANE_EXT_MEMORY_H

#include "corvane_ext.h"
#include "ext/family.h"

namespace corvane::ext {

// Parses the text of /proc/meminfo: the keys it knows, in bytes where the
// kernel gives kB; false when the text holds none of them.
bool parse_meminfo(const char *text, corvane_ext_memory &out);

// Parses the text of /proc/vmstat: the keys it knows; false when it holds
// none of them.
bool parse_vmstat(const char *text, corvane_ext_vmstat &out);

struct memory_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_MEMORY;
    static constexpr char name[] = "memory";

    explicit memory_family(const corvane_ext_options &options)
        : read_vmstat((options.memory & CORVANE_EXT_MEMORY_SKIP_VMSTAT) == 0) {}
    bool read_vmstat;
    kept_table meminfo_file;  // where the handle keeps descriptors
    kept_table vmstat_file;
    corvane_ext_memory memory{};
    corvane_ext_vmstat vmstat{};
    bool sample(family_sample &sample);
};

}  // namespace corvane::ext

#endif
