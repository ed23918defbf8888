// One sampling cycle as the exporter serves it: the copied sample, the
// library's JSON text and, made on first use and then shared by every
// request, the metrics text and its compressed form.
#pragma once

#include "../metrics_text.h"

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

    // The metric families of the sample in `format`, rendered on first use.
    const compressible_text &metrics(tool::metrics_format format) const;

private:
    mutable std::once_flag rendered_[2];
    mutable compressible_text metrics_[2];
};

// Runs one library call that samples (corvane_init or corvane_collect) and
// copies its result.
std::shared_ptr<const cycle> take_cycle(int (*sample_call)());

} // namespace corvane::serve
