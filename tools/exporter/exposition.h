// One sampling cycle of the five records as the exporter serves it at
// /snapshot.json: the copied sample and the library's JSON text, with its
// gzip form made on first use.
#pragma once

#include "metrics_text.h"

#include <corvane_ext.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::serve {

// `out` becomes one gzip member holding `in`, made by one compressor kept
// for the program's life (its 200 KiB of tables made once), which the
// server's threads take in turn.
void gzip_member(std::string_view in, std::string &out);

// A text and, on first use, its gzip member.
class compressible_text {
public:
    compressible_text() = default;
    explicit compressible_text(std::string text) : text_(std::move(text)) {}
    const std::string &text() const { return text_; }
    std::string &text() { return text_; }
    const std::string &gzipped() const;

private:
    std::string text_;
    mutable std::once_flag once_;
    mutable std::string gzipped_;
};

// A gzip member holding head.text() followed by tail; with no tail, head's
// own member, made once.
std::string gzip_with_tail(const compressible_text &head, std::string_view tail);

struct cycle {
    bool ok = false;
    std::string error;         // corvane_last_error() when !ok
    double collect_seconds = 0; // wall time of corvane_collect()
    tool::sample sample{};
    compressible_text json;
};

// Runs one library call that samples (corvane_init or corvane_collect) and
// copies its result; samples `families` too, when given, for the JSON's
// "families" key (left out when they cannot be read).
std::shared_ptr<const cycle> take_cycle(int (*sample_call)(), corvane_ext *families = nullptr);

} // namespace corvane::serve
