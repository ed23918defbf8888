// One sampling cycle of the five records as the exporter serves it at
// /snapshot.json: the copied sample and the library's JSON text, with its
// gzip form made on first use.
#pragma once

#include "metrics_text.h"

#include <corvane_ext.h>

struct libdeflate_compressor;

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::serve {

// A gzip compressor kept between requests (its tables are allocated once),
// shared by the server's threads.
class gzip_compressor {
public:
    gzip_compressor();
    ~gzip_compressor();
    gzip_compressor(const gzip_compressor &) = delete;
    gzip_compressor &operator=(const gzip_compressor &) = delete;
    // `out` becomes one gzip member holding `in`.
    void compress(std::string_view in, std::string &out);

private:
    std::mutex mutex_;
    libdeflate_compressor *compressor_;
};

// A text and, on first use, its gzip member.
class compressible_text {
public:
    compressible_text() = default;
    explicit compressible_text(std::string text) : text_(std::move(text)) {}
    const std::string &text() const { return text_; }
    std::string &text() { return text_; }
    const std::string &gzipped(gzip_compressor &gzip) const;

private:
    std::string text_;
    mutable std::once_flag once_;
    mutable std::string gzipped_;
};

// A gzip member holding head.text() followed by tail; with no tail, head's
// own member, made once.
std::string gzip_with_tail(gzip_compressor &gzip, const compressible_text &head, std::string_view tail);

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
