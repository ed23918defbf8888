// Arithmetic on kernel counters that stops at the largest value instead of
// wrapping, so a counter near 2^64 (or a "-1" read as one) cannot make a
// share of a sum larger than the sum.
#ifndef CORVANE_KERNEL_SATURATING_H
#define CORVANE_KERNEL_SATURATING_H

#include <cstdint>

namespace corvane::kernel {

// A counter that went backwards (reset, wrap) contributes nothing.
constexpr uint64_t counter_step(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

constexpr uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

template <typename... T>
constexpr uint64_t add_saturating(uint64_t a, uint64_t b, T... rest) {
    return add_saturating(add_saturating(a, b), rest...);
}

constexpr uint64_t multiply_saturating(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Truncation toward zero, saturating where a double does not fit; NaN and
// negative values give 0.
constexpr uint64_t truncate_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

}  // namespace corvane::kernel

#endif
