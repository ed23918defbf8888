// The exporter's metric families: name, type, unit, labels and HELP, as
// monitoring/metric-families.tsv lists them (the table is generated from it
// at build time, so a collector names a family by its `family_id` and cannot
// drift from the table).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane::metrics {

enum class metric_type : unsigned char { counter, gauge, untyped };

constexpr std::string_view type_name(metric_type type) {
    constexpr std::string_view names[] = {"counter", "gauge", "untyped"};
    return names[static_cast<std::size_t>(type)];
}

struct family_spec {
    std::string_view name;
    metric_type type;
    std::string_view unit; // "" when the figure has none
    std::array<std::string_view, 8> labels;
    std::size_t label_count;
    std::string_view collector;
    std::string_view help;
};

#include "metric_families.inc"

static_assert(most_labels <= std::tuple_size_v<decltype(family_spec::labels)>,
              "a family of the table has more labels than family_spec holds");

constexpr const family_spec &spec(family_id id) {
    return family_table[static_cast<std::size_t>(id)];
}

} // namespace corvane::metrics
