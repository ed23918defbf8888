// One sampling cycle of the five records as the exporter serves it at
// /snapshot.json: the copied sample and the library's JSON text, with its
// compressed form made on first use.
#pragma once

#include "metrics_text.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::serve {

// A text and, on first use, its raw deflate stream ended by a sync flush, so
// that a request can append its own compressed tail (see gzip_with_tail).
class compressible_text {
public:
    compressible_text() = default;
    explicit compressible_text(std::string text) : text_(std::move(text)) {}
    const std::string &text() const { return text_; }
    std::string &text() { return text_; }
    const std::string &deflated() const;
    std::uint32_t crc() const;

private:
    std::string text_;
    mutable std::once_flag once_;
    mutable std::string deflated_;
    mutable std::uint32_t crc_ = 0;
};

// A gzip member holding head.text() followed by tail: head is compressed
// once per cycle, only the short tail per request.
std::string gzip_with_tail(const compressible_text &head, std::string_view tail);

struct cycle {
    bool ok = false;
    std::string error;         // corvane_last_error() when !ok
    double collect_seconds = 0; // wall time of corvane_collect()
    tool::sample sample{};
    compressible_text json;
};

// Runs one library call that samples (corvane_init or corvane_collect) and
// copies its result.
std::shared_ptr<const cycle> take_cycle(int (*sample_call)());

} // namespace corvane::serve
