// The metric formatter over a sample of arbitrary bytes, its counts and
// names bounded as the library's accessors leave them: both formats must
// keep to the exposition grammar (exposition.h).
#include "exposition.h"
#include "input_bytes.h"
#include "metrics_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

template <typename Row, size_t N>
void terminate_names(Row *rows, char (Row::*name)[N]) {
    for (size_t i = 0; i < CORVANE_MAX_NETS; i++) (rows[i].*name)[N - 1] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static corvane::tool::sample s;
    size_t pos = 0;
    const auto fill = [&](void *out, size_t n) { corvane::fuzz::fill_repeating(out, n, data, size, pos); };
    // Counts first, so that short inputs decide them; the rest repeated.
    fill(&s.cpu.core_count, sizeof s.cpu.core_count);
    fill(&s.disk_count, sizeof s.disk_count);
    fill(&s.net_count, sizeof s.net_count);
    fill(s.cpu.cores, sizeof s.cpu.cores);
    fill(&s.cpu.total_usage_percent, sizeof s.cpu.total_usage_percent);
    fill(&s.memory, sizeof s.memory);
    fill(s.disks, sizeof s.disks);
    fill(s.nets, sizeof s.nets);
    fill(&s.system, sizeof s.system);
    fill(&s.timestamp, sizeof s.timestamp);
    s.cpu.core_count %= CORVANE_MAX_CORES + 1;
    s.disk_count = static_cast<int>(static_cast<unsigned>(s.disk_count) % (CORVANE_MAX_DISKS + 1));
    s.net_count = static_cast<int>(static_cast<unsigned>(s.net_count) % (CORVANE_MAX_NETS + 1));
    static_assert(CORVANE_MAX_DISKS == CORVANE_MAX_NETS, "terminate_names walks both tables");
    terminate_names(s.disks, &corvane_disk_info::name);
    terminate_names(s.nets, &corvane_net_info::name);

    static std::string out;
    for (const auto format :
         {corvane::tool::metrics_format::prometheus, corvane::tool::metrics_format::openmetrics}) {
        out.clear();
        corvane::tool::append_metrics(s, format, out);
        corvane::tool::append_metric(out, format, "corvane_exporter_scrapes_total", "counter",
                                     "Scrapes served.", static_cast<double>(s.system.uptime_seconds));
        corvane::tool::append_end(format, out);
        corvane::fuzz::check_exposition(out, format);
    }
    return 0;
}
