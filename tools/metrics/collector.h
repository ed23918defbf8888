// What a collector gets for one scrape, and the settings that the flags of
// the registry fill. A collector reads one family of the companion library
// (or its own files: textfile) and writes the families of the table that
// name it as their collector.
#pragma once

#include "exposition_writer.h"
#include "pattern.h"

#include <corvane_ext.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::metrics {

// A set of collectors: bit i is collector i of the registry.
using collector_set = uint64_t;

enum class log_level { debug, info, warning, error };

// Where collectors report what an operator should see (a textfile that does
// not parse); the exporter's logger or standard error.
struct log_sink {
    void *context = nullptr;
    void (*write)(void *context, log_level level, std::string_view message) = nullptr;
    void operator()(log_level level, std::string_view message) const {
        if (write != nullptr) write(context, level, message);
    }
};

// The collectors' flags as node_exporter names them.
struct collector_settings {
    std::string root = "/"; // folder holding proc/ and sys/: "/", or a host's / mounted here, without a final '/'
    collector_set enabled = 0; // filled from the registry's defaults
    pattern mount_points_exclude;
    pattern fs_types_exclude;
    name_filter netdev_devices;
    name_filter diskstats_devices;
    pattern netclass_ignored;
    std::string textfile_directory; // "" : the textfile collector reads nothing
    // Both filesystem filters as node_exporter's defaults, which are the
    // companion's default selection: only those mounts need measuring.
    bool filesystem_filters_default = true;
    bool cpu_info = false;          // the cpu collector's /proc/cpuinfo figures (--collector.cpu.info)
    // Descriptors the disks and net handles may each keep open between
    // scrapes, the other handles an eighth of it (bounded by the open-file
    // limit); 0: none.
    uint64_t kept_descriptors = 0;
};

// The companion's handles of one scrape, one per family, sampled at most
// once a scrape, when a collector first asks for the family.
class family_source {
  public:
    virtual ~family_source() = default;
    // The handle, sampled in this scrape, when its family was read; nullptr
    // otherwise (the status and error text are logged at debug level).
    virtual const corvane_ext *read(corvane_ext_family family) = 0;
};

struct scrape_context {
    exposition_writer &out;
    family_source &families;
    const collector_settings &settings;
    const log_sink &log;
};

// A collector's whole work in one scrape; false when it could not read its
// figures (its success metric is then 0).
using collect_function = bool (*)(scrape_context &);

} // namespace corvane::metrics
