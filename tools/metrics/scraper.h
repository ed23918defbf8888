// One scrape of the enabled collectors into a text exposition, with the
// exporter's own families: each collector's success and duration, the build
// info and the process_* figures of this process. Not for use by two
// threads at once (the exporter's sampler lets one request scrape).
#pragma once

#include "collector.h"
#include "metrics_text.h"

#include <corvane_ext.h>

#include <array>
#include <string>
#include <string_view>

namespace corvane::metrics {

struct exporter_identity {
    std::string_view version; // of corvane_build_info
};

// The exporter's own families a scrape adds to the collectors'.
enum class own_families {
    none,     // the collectors' alone (tests)
    scrape,   // and each collector's success and duration, and the build info
    all,      // and the process_* figures of this process (the exporter)
};

class scraper final : private family_source {
  public:
    // `settings` must outlive the scraper.
    scraper(const collector_settings &settings, const exporter_identity &identity, const log_sink &log);
    scraper(const scraper &) = delete;
    scraper &operator=(const scraper &) = delete;
    ~scraper() override;

    // Opens the companion's handles of the enabled collectors' families;
    // false with `error` set (a root that cannot be opened, no memory).
    bool open(std::string &error);

    // Appends the families of the collectors in `which` (those of it that
    // are enabled) and the exporter's own to `out`, then the end of the
    // exposition. Families and samples whose figures were not measured have
    // no lines.
    void scrape(collector_set which, tool::metrics_format format, std::string &out,
                own_families own = own_families::all);

  private:
    const corvane_ext *read(corvane_ext_family family) override;
    void run(collector_set which, exposition_writer &out, own_families own);

    const collector_settings &settings_;
    exporter_identity identity_;
    log_sink log_;
    std::array<corvane_ext *, 64> handles_{};
    std::array<int, 64> sampled_{}; // 0: not yet this scrape, 1: read, -1: not read
    std::array<double, 64> durations_{};
    double start_time_ = 0; // process_start_time_seconds
};

} // namespace corvane::metrics
