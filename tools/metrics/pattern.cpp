#include "pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

namespace corvane::metrics {

pattern::pattern(pattern &&other) noexcept
    : code_(std::exchange(other.code_, nullptr)), match_(std::exchange(other.match_, nullptr)),
      expression_(std::move(other.expression_)) {}

pattern &pattern::operator=(pattern &&other) noexcept {
    if (this != &other) {
        reset();
        code_ = std::exchange(other.code_, nullptr);
        match_ = std::exchange(other.match_, nullptr);
        expression_ = std::move(other.expression_);
    }
    return *this;
}

pattern::~pattern() { reset(); }

void pattern::reset() {
    pcre2_match_data_free(match_);
    pcre2_code_free(code_);
    match_ = nullptr;
    code_ = nullptr;
    expression_.clear();
}

bool pattern::compile(std::string_view expression, std::string &error) {
    reset();
    if (expression.empty()) return true;
    int code = 0;
    PCRE2_SIZE offset = 0;
    // UTF: names are matched as Go matches them, by code point; an invalid
    // byte fails to match instead of failing the search.
    pcre2_code *compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (compiled == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(code, message, sizeof message);
        error = reinterpret_cast<const char *>(message);
        error += " at ";
        error += std::to_string(offset);
        return false;
    }
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(compiled, nullptr);
    if (data == nullptr) {
        pcre2_code_free(compiled);
        error = "out of memory";
        return false;
    }
    // No JIT: a filter matches a few dozen short names a scrape, which the
    // interpreter does in microseconds, while the JIT compiler's code and
    // executable pages stay resident (about 0.45 MiB of the exporter's).
    code_ = compiled;
    match_ = data;
    expression_ = expression;
    return true;
}

bool pattern::matches(std::string_view text) const {
    if (code_ == nullptr) return false;
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match_,
                       nullptr) >= 0;
}

} // namespace corvane::metrics
