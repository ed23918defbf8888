// The pressure family: /proc/pressure/cpu, memory, io and irq.
#ifndef CORVANE_EXT_PRESSURE_H
#define CORVANE_EXT_PRESSURE_H

#include "corvane_ext.h"
#include "ext/family.h"

namespace corvane::ext {

// The resources in the order of corvane_ext_pressure_resource.
constexpr int k_pressure_resources = 4;

// Parses the text of one file of /proc/pressure: its "some" and "full"
// lines that hold all four fields; false when it holds neither.
bool parse_pressure(const char *text, corvane_ext_pressure &out);

struct pressure_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_PRESSURE;
    static constexpr char name[] = "pressure";

    corvane_ext_pressure resources[k_pressure_resources]{};
    bool sample(family_sample &sample);

private:
    kept_descriptor kept_[k_pressure_resources];  // each file where it is procfs's
};

}  // namespace corvane::ext

#endif
