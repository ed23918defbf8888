// The Prometheus text format 0.0.4 and OpenMetrics 1.0 text of one sample.
// Shared by `corvane snapshot --format ...`, `corvane serve` and the
// collectors' writer.
#pragma once

#include <corvane.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::tool {

// One sample copied out of the library through its accessors.
struct sample {
    corvane_cpu_info cpu;
    corvane_mem_info memory;
    corvane_disk_info disks[CORVANE_MAX_DISKS];
    int disk_count;
    corvane_net_info nets[CORVANE_MAX_NETS];
    int net_count;
    corvane_sys_info system;
    int64_t timestamp; // seconds since the epoch, taken when copied
};

// Copies the latest sample; 0 on success, -1 with corvane_last_error() set.
int copy_sample(sample &out);

enum class metrics_format { prometheus, openmetrics };

// Appends every metric family of `s` to `out` (HELP and TYPE lines, then the
// samples). `out` is a reusable buffer: callers clear it, its capacity stays.
void append_metrics(const sample &s, metrics_format format, std::string &out);

// Appends one family with a single unlabelled sample (self-metrics of the
// exporter). `type` is "gauge" or "counter"; a counter's name ends in _total.
void append_metric(std::string &out, metrics_format format, const char *name,
                   const char *type, const char *help, double value);

// Appends the HELP and TYPE lines of a family; `type` is "counter", "gauge"
// or "untyped". OpenMetrics drops a counter's _total from the family name,
// calls untyped "unknown" and gets a UNIT line where the name ends in
// `unit` ("" for none).
void append_family_header(std::string &out, metrics_format format, std::string_view name,
                          std::string_view type, std::string_view unit, std::string_view help);

// Appends a figure as both text formats write it: integers exactly, reals in
// their shortest form, NaN and +Inf/-Inf by name.
void append_value(std::string &out, uint64_t value);
void append_value(std::string &out, double value);

// Appends what ends an exposition: "# EOF\n" for OpenMetrics, nothing else.
void append_end(metrics_format format, std::string &out);

// Appends `value` as a label value: backslash, double quote and newline
// escaped, bytes that are not valid UTF-8 written as U+FFFD.
void append_label_value(std::string &out, const char *value, std::size_t max_len);

// Appends `value` (at most `max_len` bytes, up to a NUL) with each byte that
// is not valid UTF-8 written as U+FFFD, nothing escaped.
void append_utf8(std::string &out, const char *value, std::size_t max_len);

} // namespace corvane::tool
