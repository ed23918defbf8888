// A reader of the Prometheus text format 0.0.4, for the files of the
// textfile collector: what node_exporter's parser accepts, without
// timestamps (a file with one is refused, as node_exporter refuses it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::metrics {

struct parsed_label {
    std::string name;
    std::string value; // unescaped
};

struct parsed_sample {
    std::string name; // the family's name, or it with _bucket, _sum or _count
    std::vector<parsed_label> labels;
    double value = 0;
};

struct parsed_family {
    std::string name;
    std::string type = "untyped"; // counter, gauge, histogram, summary, untyped
    std::string help;             // unescaped; "" when the text has none
    bool has_help = false;
    std::vector<parsed_sample> samples;
};

// Parses `text` into its families, in the order of their first line.
// False with `error` ("line 3: ...") when the text is not valid.
bool parse_text(std::string_view text, std::vector<parsed_family> &families, std::string &error);

// The samples' label sets written as a key that two equal sets share
// (names sorted), for finding a series given twice.
std::string series_key(const parsed_sample &sample);

} // namespace corvane::metrics
