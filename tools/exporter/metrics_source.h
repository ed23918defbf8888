// /metrics from the collectors: one scrape at a time (the companion's
// handles are not shared between threads), the text of the default
// selection reused for the minimum interval by every request that comes
// meanwhile, a request's own collect[]/exclude[] selection scraped for it.
#pragma once

#include "exposition.h"
#include "scraper.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::serve {

class metrics_source {
  public:
    using clock = std::chrono::steady_clock;
    metrics_source(metrics::scraper &scraper, metrics::collector_set enabled, clock::duration min_interval)
        : scraper_(scraper), enabled_(enabled), min_interval_(min_interval) {}

    metrics::collector_set enabled() const { return enabled_; }
    // Scrapes of the collectors so far.
    std::uint64_t scrapes() const { return scrapes_.load(); }

    // The collectors' families and the exporter's own for `which`, without
    // the end of the exposition.
    std::shared_ptr<const compressible_text> get(metrics::collector_set which, tool::metrics_format format);

  private:
    metrics::scraper &scraper_;
    const metrics::collector_set enabled_;
    const clock::duration min_interval_;
    std::mutex mutex_;
    std::atomic<std::uint64_t> scrapes_{0};
    struct cached {
        std::shared_ptr<const compressible_text> text;
        clock::time_point at;
    } cache_[2];
};

} // namespace corvane::serve
