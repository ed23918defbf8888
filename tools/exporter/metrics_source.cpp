/*
 * Serves the metrics text from a cache slot per format, or scrapes under one mutex, so that
 * requests arriving together wait and can then share the first one's result.
 */
#include "metrics_source.h"

namespace corvane::serve {

std::shared_ptr<const compressible_text> metrics_source::get(metrics::collector_set which,
                                                             tool::metrics_format format) {
    const std::lock_guard lock(mutex_);
    const bool every = which == enabled_;
    cached &c = cache_[format == tool::metrics_format::openmetrics ? 1 : 0];
    // Read after the lock, so a waiter sees the new text's true age; stamped before the scrape,
    // whose duration therefore counts.
    const auto now = clock::now();
    if (every && c.text && now - c.at < min_interval_) return c.text;
    auto text = std::make_shared<compressible_text>();
    scraper_.scrape(which, format, text->text(), metrics::own_families::all);
    ++scrapes_;
    // The caller adds its own lines and the end of the exposition.
    if (format == tool::metrics_format::openmetrics && text->text().ends_with("# EOF\n"))
        text->text().resize(text->text().size() - 6);
    if (every) c = {text, now};
    return text;
}

} // namespace corvane::serve
