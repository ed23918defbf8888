// The one list of families: a new family adds its header and one line.
#include "ext/registry.h"

#include "ext/load.h"

namespace corvane::ext {

namespace {

constexpr family_entry k_families[] = {
    family_of<load_family>(CORVANE_EXT_FAMILY_LOAD, "load"),
};
constexpr size_t k_count = sizeof k_families / sizeof k_families[0];

constexpr bool listed_in_order() {
    for (size_t i = 0; i < k_count; i++)
        if (static_cast<size_t>(k_families[i].id) != i) return false;
    return true;
}
static_assert(listed_in_order(), "k_families[i] is the family numbered i");
static_assert(k_count <= 64, "a set of families is 64 bits");

}  // namespace

size_t family_count() { return k_count; }
const family_entry &family_at(size_t i) { return k_families[i]; }
uint64_t known_families() { return k_count == 64 ? UINT64_MAX : (uint64_t{1} << k_count) - 1; }

}  // namespace corvane::ext
