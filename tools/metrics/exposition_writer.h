// Writes the families of the table into a Prometheus or OpenMetrics text:
// a family's HELP and TYPE lines come before its first sample, so a family
// without samples (a figure not measured) leaves no trace.
#pragma once

#include "families.h"
#include "metrics_text.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::metrics {

using tool::metrics_format;

class exposition_writer {
  public:
    exposition_writer(std::string &out, metrics_format format) : out_(out), format_(format) {}

    // The samples that follow belong to `id` (every sample of a family
    // comes in one run).
    void family(family_id id) {
        current_ = &spec(id);
        header_written_ = false;
    }

    // One sample of the current family; `labels` are the values of its
    // label names, in the table's order (a count that differs is a fault of
    // the collector: the sample is dropped and counted in faults()).
    void sample(std::initializer_list<std::string_view> labels, uint64_t value);
    void sample(std::initializer_list<std::string_view> labels, double value);
    void sample(uint64_t value) { sample({}, value); }
    void sample(double value) { sample({}, value); }

    // A family that is not in the table (the textfile collector's): its
    // header now, then its sample lines as given.
    void foreign_family(std::string_view name, std::string_view type, std::string_view help);
    void foreign_line(std::string_view line);

    metrics_format format() const { return format_; }
    std::string &text() { return out_; }
    unsigned faults() const { return faults_; }

  private:
    bool begin_sample(std::initializer_list<std::string_view> labels);

    std::string &out_;
    metrics_format format_;
    const family_spec *current_ = nullptr;
    bool header_written_ = false;
    unsigned faults_ = 0;
};

} // namespace corvane::metrics
