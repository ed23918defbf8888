// The families the library knows, numbered as corvane_ext_family, and the
// calls the handle makes on a family's state without knowing its type.
#ifndef CORVANE_EXT_REGISTRY_H
#define CORVANE_EXT_REGISTRY_H

#include "ext/family.h"

#include <cstddef>
#include <cstdint>

namespace corvane::ext {

// One more than the highest family number: numbers below it without a
// family yet are not in known_families() and have an entry of size 0.
size_t family_count();
// The family numbered i < family_count(); a number no family has yet has
// an entry without a name (and is not among the known families).
const family_entry &family_at(size_t i);
// The set of every family's bit.
uint64_t known_families();

// On memory of family_at(i).state_size bytes aligned to its state_align;
// a family that takes options is made from those of the handle.
void construct_family(size_t i, void *state, const corvane_ext_options &options);
void destroy_family(size_t i, void *state);
// The family's sample; false when memory ran out.
bool sample_family(size_t i, void *state, family_sample &sample);

}  // namespace corvane::ext

#endif
