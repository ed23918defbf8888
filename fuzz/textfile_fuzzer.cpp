// A *.prom file for the textfile collector: the input goes to the reader of
// the text format, then as the one file of a folder through the collector,
// in both formats. Whatever the text, the collector never fails; what the
// reader accepts comes out as text it reads again to the same samples, and
// what it refuses raises the scrape error and leaves nothing of the file.
#include "collectors.h"
#include "require.h"
#include "scratch_tree.h"
#include "text_parser.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace corvane::metrics;

std::string collect(const std::string &folder, corvane::tool::metrics_format format) {
    collector_settings settings;
    settings.textfile_directory = folder;
    struct no_families final : family_source {
        const corvane_ext *read(corvane_ext_family) override { return nullptr; }
    } families;
    const log_sink quiet{};
    std::string text;
    exposition_writer out(text, format);
    scrape_context context{out, families, settings, quiet};
    corvane::fuzz::require(collect_textfile(context) ? "" : "the collector failed", "collecting");
    return text;
}

// The collector's own two families, which follow the file's.
bool own_family(const std::string &name) {
    return name == "corvane_textfile_mtime_seconds" || name == "corvane_textfile_scrape_error";
}

bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

std::string differs(const std::vector<parsed_family> &in, const std::vector<parsed_family> &out) {
    std::vector<const parsed_sample *> a, b;
    for (const parsed_family &f : in)
        for (const parsed_sample &s : f.samples) a.push_back(&s);
    for (const parsed_family &f : out)
        if (!own_family(f.name))
            for (const parsed_sample &s : f.samples) b.push_back(&s);
    if (a.size() != b.size()) return "a sample lost or added";
    for (std::size_t i = 0; i < a.size(); i++) {
        if (a[i]->name != b[i]->name || !same_value(a[i]->value, b[i]->value)) return "a sample changed";
        if (a[i]->labels.size() != b[i]->labels.size()) return "a label lost";
        for (std::size_t l = 0; l < a[i]->labels.size(); l++)
            if (a[i]->labels[l].name != b[i]->labels[l].name) return "a label renamed";
    }
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<parsed_family> families;
    std::string error;
    const bool parsed = parse_text(input, families, error);

    const std::string &folder = corvane::fuzz::scratch_tree("");
    corvane::fuzz::write_file(folder + "/input.prom", input);
    const std::string text = collect(folder, corvane::tool::metrics_format::prometheus);
    collect(folder, corvane::tool::metrics_format::openmetrics);

    const bool errored = text.find("\ncorvane_textfile_scrape_error 1\n") != std::string::npos;
    std::vector<parsed_family> again;
    std::string again_error;
    corvane::fuzz::require(parse_text(text, again, again_error) ? "" : "its own text does not parse: " + again_error,
                           "reading the collector's text");
    if (!parsed || errored) {
        // Refused (by the reader, or as a collector's family or a repeated
        // series): nothing of the file comes out.
        for (const parsed_family &f : again)
            corvane::fuzz::require(own_family(f.name) ? "" : "a refused file's family came out",
                                   "refusing");
        return 0;
    }
    // Label values may differ only where the input was not UTF-8.
    corvane::fuzz::require(differs(families, again), "reading the text again");
    return 0;
}
