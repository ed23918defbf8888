// The collectors, each registered once with its name, its default and the
// companion families it reads: the --collector.NAME / --no-collector.NAME
// flags, the collect[]= / exclude[]= filter of a scrape and the
// corvane_scrape_collector_* metrics all come from this one table.
#pragma once

#include "collector.h"

#include <span>
#include <string>
#include <string_view>

namespace corvane::metrics {

struct collector_entry {
    std::string_view name;
    bool on_by_default;
    uint64_t families; // CORVANE_EXT_* bits of the companion families it reads
    collect_function collect;
    std::string_view summary; // for --help
};

std::span<const collector_entry> collectors();

// The bit of the collector called `name` in a collector_set; 0 when none is.
collector_set collector_bit(std::string_view name);

collector_set default_collectors();

// Sets `settings` to the defaults, then applies the collector flags of
// argv (--collector.NAME, --no-collector.NAME, --collector.disable-defaults,
// --collector.NAME.OPTION=VALUE or --collector.NAME.OPTION VALUE) and
// removes them from argv, which keeps argv[0] and the other arguments in
// order. Returns the new argc, or -1 with `error` set (an unknown collector
// or option, a bad regular expression, include and exclude given together).
int take_collector_flags(int argc, char **argv, collector_settings &settings, std::string &error);

// The collector flags and their defaults, for --help.
void append_collector_usage(std::string &out);

// The collectors of one scrape: the enabled ones named by collect[] (all
// enabled ones when there is none), less those named by exclude[]. False
// with `error` set for a name that is not an enabled collector.
bool select_collectors(collector_set enabled, std::span<const std::string_view> collect,
                       std::span<const std::string_view> exclude, collector_set &out,
                       std::string &error);

} // namespace corvane::metrics
