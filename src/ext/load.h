// The load family: /proc/loadavg.
#ifndef CORVANE_EXT_LOAD_H
#define CORVANE_EXT_LOAD_H

#include "corvane_ext.h"
#include "ext/family.h"

namespace corvane::ext {

// Parses the text of /proc/loadavg ("0.52 0.58 0.59 2/1234 56789"): the
// fields it holds, each marked in present; false when it holds none.
bool parse_loadavg(const char *text, corvane_ext_load &out);

struct load_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_LOAD;
    static constexpr char name[] = "load";

    corvane_ext_load record{};
    bool sample(family_sample &sample);

private:
    kept_descriptor loadavg_;  // where it is procfs's
};

}  // namespace corvane::ext

#endif
