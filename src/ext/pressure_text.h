// The text of a pressure file (/proc/pressure/*, a cgroup's *.pressure):
//   some avg10=0.12 avg60=0.05 avg300=0.01 total=123456
//   full avg10=0.00 avg60=0.00 avg300=0.00 total=7890
#ifndef CORVANE_EXT_PRESSURE_TEXT_H
#define CORVANE_EXT_PRESSURE_TEXT_H

#include "corvane_ext.h"

namespace corvane::ext {

// The lines of text that are whole (all four figures), each marked in
// present; false when none is.
bool parse_pressure(const char *text, corvane_ext_pressure_figures &out);

}  // namespace corvane::ext

#endif
