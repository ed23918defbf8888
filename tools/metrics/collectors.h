// The collect functions of the registry, one file each under collectors/.
#pragma once

#include "collector.h"

namespace corvane::metrics {

// Declares the entry points that the registry calls, one for each collector, in alphabetical
// order. They share the signature of collect_function, so a table can hold them as plain pointers,
// and each gets its output, companion handles and settings solely through the context.
bool collect_cgroup(scrape_context &context);
bool collect_cpu(scrape_context &context);
bool collect_cpufreq(scrape_context &context);
bool collect_diskstats(scrape_context &context);
bool collect_filefd(scrape_context &context);
bool collect_filesystem(scrape_context &context);
bool collect_loadavg(scrape_context &context);
bool collect_meminfo(scrape_context &context);
bool collect_netclass(scrape_context &context);
bool collect_netdev(scrape_context &context);
bool collect_pressure(scrape_context &context);
bool collect_processes(scrape_context &context);
bool collect_stat(scrape_context &context);
bool collect_textfile(scrape_context &context);
bool collect_uname(scrape_context &context);
bool collect_vmstat(scrape_context &context);

} // namespace corvane::metrics
