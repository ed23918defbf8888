#include "scraper.h"

#include "registry.h"
#include "self_metrics.h"

#include <cstring>
#include <ctime>

namespace corvane::metrics {

namespace {

double monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint64_t families_of(collector_set set) {
    uint64_t families = 0;
    const auto all = collectors();
    for (std::size_t i = 0; i < all.size(); i++)
        if ((set >> i) & 1U) families |= all[i].families;
    return families;
}

// The options of the handle of one family: what the enabled collectors
// need of it, and no more.
corvane_ext_options handle_options(const collector_settings &settings, corvane_ext_family family) {
    corvane_ext_options options{};
    options.size = sizeof options;
    options.root = settings.root.c_str();
    options.families = uint64_t{1} << family;
    // A few files a family (cpu's /proc/stat, memory's meminfo and vmstat,
    // the mount tables, pressure's files, the cgroup's); disks and net keep
    // some for each row.
    options.kept_descriptors = settings.kept_descriptors / 8;
    const auto enabled = [&settings](std::string_view collector) {
        return (settings.enabled & collector_bit(collector)) != 0;
    };
    switch (family) {
    case CORVANE_EXT_FAMILY_FILESYSTEMS:
        // Network mounts measured too. The filters are the collector's: with
        // node_exporter's defaults, the library's default selection is what
        // they pass (less the hidden mounts, which have no figures), so only
        // those mounts are measured; other filters need every mount.
        options.mounts = (settings.filesystem_filters_default ? 0 : CORVANE_EXT_MOUNTS_EVERY) |
                         CORVANE_EXT_MOUNTS_MEASURE_NETWORK |
                         // another system's /: its process 1 names the mounts from it
                         (settings.root == "/" ? 0 : CORVANE_EXT_MOUNTS_OF_INIT);
        break;
    case CORVANE_EXT_FAMILY_CPU:
        // Each core's clock: cpufreq alone for the cpufreq collector, as
        // node_exporter's; /proc/cpuinfo (the kernel formats all of it, most
        // of the family's cost) only for --collector.cpu.info.
        if (enabled("cpufreq")) options.cpu |= CORVANE_EXT_CPU_READ_CPUFREQ;
        if (settings.cpu_info && enabled("cpu")) options.cpu |= CORVANE_EXT_CPU_READ_FREQUENCY;
        break;
    case CORVANE_EXT_FAMILY_MEMORY:
        // /proc/vmstat only for the vmstat collector.
        if (!enabled("vmstat")) options.memory = CORVANE_EXT_MEMORY_SKIP_VMSTAT;
        break;
    case CORVANE_EXT_FAMILY_HOST:
        // The walk over every process only for the processes collector.
        if (!enabled("processes")) options.host = CORVANE_EXT_HOST_SKIP_PROCESS_COUNT;
        break;
    case CORVANE_EXT_FAMILY_NET:
        // /sys/class/net only for the netclass collector; netdev needs the
        // counters of /proc/net/dev alone.
        if (!enabled("netclass")) options.net = CORVANE_EXT_NET_SKIP_LINKS;
        options.kept_descriptors = settings.kept_descriptors;
        break;
    case CORVANE_EXT_FAMILY_DISKS:
        options.kept_descriptors = settings.kept_descriptors;
        break;
    default:
        break;
    }
    return options;
}

} // namespace

scraper::scraper(const collector_settings &settings, const exporter_identity &identity, const log_sink &log)
    : settings_(settings), identity_(identity), log_(log), start_time_(process_start_time()) {}

scraper::~scraper() {
    for (corvane_ext *&handle : handles_) {
        corvane_ext_close(handle);
        handle = nullptr;
    }
}

bool scraper::open(std::string &error) {
    const uint64_t families = families_of(settings_.enabled);
    for (unsigned f = 0; f < 64; f++) {
        if (((families >> f) & 1U) == 0 || handles_[f] != nullptr) continue;
        const corvane_ext_options options = handle_options(settings_, static_cast<corvane_ext_family>(f));
        if (const int rc = corvane_ext_open(&options, &handles_[f]); rc != 0) {
            error = "cannot open ";
            error += settings_.root;
            error += ": ";
            error += strerror(-rc);
            return false;
        }
    }
    return true;
}

const corvane_ext *scraper::read(corvane_ext_family family) {
    const auto f = static_cast<std::size_t>(family);
    if (f >= handles_.size() || handles_[f] == nullptr) return nullptr;
    if (sampled_[f] == 0) {
        const int rc = corvane_ext_sample(handles_[f]);
        const bool was_read = rc == 0 && corvane_ext_family_status(handles_[f], family) == CORVANE_EXT_READ;
        sampled_[f] = was_read ? 1 : -1;
        if (!was_read) {
            std::string message = "family ";
            message += std::to_string(f);
            message += " not read: ";
            message += rc != 0 ? corvane_ext_error(handles_[f]) : corvane_ext_family_error(handles_[f], family);
            log_(log_level::debug, message);
        }
    }
    return sampled_[f] == 1 ? handles_[f] : nullptr;
}

void scraper::run(collector_set which, exposition_writer &out, own_families own) {
    sampled_.fill(0);
    which &= settings_.enabled;
    const auto all = collectors();
    collector_set succeeded = 0;
    for (std::size_t i = 0; i < all.size(); i++) {
        if (((which >> i) & 1U) == 0) continue;
        scrape_context context{out, *this, settings_, log_};
        const double started = monotonic_seconds();
        if (all[i].collect(context)) succeeded |= collector_set{1} << i;
        durations_[i] = monotonic_seconds() - started;
    }
    if (own == own_families::none) return;

    out.family(family_id::corvane_scrape_collector_duration_seconds);
    for (std::size_t i = 0; i < all.size(); i++)
        if ((which >> i) & 1U) out.sample({all[i].name}, durations_[i]);
    out.family(family_id::corvane_scrape_collector_success);
    for (std::size_t i = 0; i < all.size(); i++)
        if ((which >> i) & 1U) out.sample({all[i].name}, uint64_t{(succeeded >> i) & 1U});
    out.family(family_id::corvane_build_info);
    out.sample({identity_.version}, uint64_t{1});
    if (own != own_families::all) return;

    const self_figures self = read_self();
    out.family(family_id::process_cpu_seconds_total);
    out.sample(self.cpu_seconds);
    if (self.memory_read) {
        out.family(family_id::process_resident_memory_bytes);
        out.sample(self.resident_bytes);
        out.family(family_id::process_virtual_memory_bytes);
        out.sample(self.virtual_bytes);
    }
    if (self.fds_read) {
        out.family(family_id::process_open_fds);
        out.sample(self.open_fds);
    }
    out.family(family_id::process_max_fds);
    out.sample(self.max_fds);
    if (start_time_ > 0) {
        out.family(family_id::process_start_time_seconds);
        out.sample(start_time_);
    }
}

void scraper::scrape(collector_set which, tool::metrics_format format, std::string &out,
                     own_families own) {
    exposition_writer writer(out, format);
    run(which, writer, own);
    tool::append_end(format, out);
}

} // namespace corvane::metrics
