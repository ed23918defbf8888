// The families the library knows, numbered as corvane_ext_family.
#ifndef CORVANE_EXT_REGISTRY_H
#define CORVANE_EXT_REGISTRY_H

#include "ext/family.h"

#include <cstddef>
#include <cstdint>

namespace corvane::ext {

size_t family_count();
// The family numbered i < family_count().
const family_entry &family_at(size_t i);
// The set of every family's bit.
uint64_t known_families();

}  // namespace corvane::ext

#endif
