// Conversions of the kernel's decimal text, as sscanf's %llu and %Ns make
// them, without its per-call set-up: blanks are skipped before each field.
#ifndef CORVANE_KERNEL_TEXT_SCANNER_H
#define CORVANE_KERNEL_TEXT_SCANNER_H

#include <cstddef>
#include <cstdint>

namespace corvane::kernel {

class text_scanner {
public:
    explicit text_scanner(const char *text) : p_(text) {}

    // %llu: an optional sign and decimal digits, with strtoull's value (a
    // minus negates modulo 2^64; too many digits give the largest value).
    bool number(uint64_t &out) {
        skip_blanks();
        const char *p = p_;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') p++;
        if (!is_digit(*p)) return false;
        uint64_t value = 0;
        bool overflow = false;
        for (; is_digit(*p); p++) {
            const auto digit = static_cast<uint64_t>(*p - '0');
            overflow = overflow || __builtin_mul_overflow(value, 10, &value) ||
                       __builtin_add_overflow(value, digit, &value);
        }
        p_ = p;
        out = overflow ? UINT64_MAX : negative ? 0 - value : value;
        return true;
    }

    // %Ns with N = cap - 1: up to that many bytes that are not blanks.
    bool word(char *out, size_t cap) {
        skip_blanks();
        if (*p_ == '\0') return false;
        size_t n = 0;
        while (n + 1 < cap && *p_ != '\0' && !is_blank(*p_)) out[n++] = *p_++;
        out[n] = '\0';
        return true;
    }

    // A decimal fraction as the kernel prints one ("0.52", "12", "3.")
    // without sign or exponent, read without the locale strtod would use.
    // While the digits fit in 64 bits the value is their quotient by a
    // power of ten, so "3.17" gives the double nearest 3.17; digits past
    // that are dropped after the point and kept in magnitude before it.
    // More digits than a double holds are no number.
    bool decimal(double &out) {
        skip_blanks();
        const char *p = p_;
        if (!is_digit(*p)) return false;
        uint64_t digits = 0;
        uint64_t scale = 1;
        double magnitude = 0;
        bool exact = true;
        for (; is_digit(*p); p++) {
            const auto digit = static_cast<uint64_t>(*p - '0');
            magnitude = magnitude * 10 + static_cast<double>(digit);
            exact = exact && !__builtin_mul_overflow(digits, 10, &digits) &&
                    !__builtin_add_overflow(digits, digit, &digits);
        }
        if (*p == '.') {
            for (p++; is_digit(*p); p++) {
                const auto digit = static_cast<uint64_t>(*p - '0');
                uint64_t more = 0;
                uint64_t finer = 0;
                if (exact && !__builtin_mul_overflow(digits, 10, &more) && !__builtin_add_overflow(more, digit, &more) &&
                    !__builtin_mul_overflow(scale, 10, &finer)) {
                    digits = more;
                    scale = finer;
                }
            }
        }
        if (!exact && magnitude > 1.7976931348623157e308) return false;  // beyond any double
        p_ = p;
        out = exact ? static_cast<double>(digits) / static_cast<double>(scale) : magnitude;
        return true;
    }

    // Consumes c when it is the very next character (no blanks skipped).
    bool literal(char c) {
        if (*p_ != c) return false;
        p_++;
        return true;
    }

    // Where the next conversion would start reading.
    const char *rest() const { return p_; }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    // isspace of the "C" locale
    static bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

private:
    void skip_blanks() {
        while (is_blank(*p_)) p_++;
    }

    const char *p_;
};

}  // namespace corvane::kernel

#endif
