// The kernel's CPU lists ("0-3,8,10-11"), as in /sys/devices/system/cpu/online
// and the cpuset files.
#ifndef CORVANE_KERNEL_CPU_LIST_H
#define CORVANE_KERNEL_CPU_LIST_H

#include "kernel/saturating.h"
#include "kernel/text_scanner.h"

#include <cstdint>

namespace corvane::kernel {

// The number of CPUs text lists; an empty list (blanks only) holds 0. False
// when text is not a list: a range that runs backwards, a sign, a stray
// character.
inline bool count_cpu_list(const char *text, uint64_t &out) {
    out = 0;
    uint64_t count = 0;
    const char *p = text;
    while (text_scanner::is_blank(*p)) p++;
    if (*p == '\0') return true;
    for (;;) {
        if (!text_scanner::is_digit(*p)) return false;
        text_scanner scan(p);
        uint64_t first = 0;
        scan.number(first);
        uint64_t last = first;
        if (scan.literal('-')) {
            if (!text_scanner::is_digit(*scan.rest())) return false;
            scan.number(last);
        }
        if (last < first) return false;
        count = add_saturating(count, last - first, uint64_t{1});
        p = scan.rest();
        if (*p != ',') break;
        p++;
    }
    while (text_scanner::is_blank(*p)) p++;
    if (*p != '\0') return false;
    out = count;
    return true;
}

}  // namespace corvane::kernel

#endif
