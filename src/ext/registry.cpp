// The one list of families: a new family adds its header and its type to
// all_families. Calls reach a family's state by its number through this
// list at compile time, not through pointers to functions.
#include "ext/registry.h"

#include "ext/cpu.h"
#include "ext/host.h"
#include "ext/load.h"
#include "ext/memory.h"
#include "ext/pressure.h"

#include <new>
#include <type_traits>

namespace corvane::ext {

namespace {

template <typename... Family>
struct family_list {
    static constexpr size_t count = sizeof...(Family);
    static constexpr family_entry entries[sizeof...(Family)] = {
        {Family::id, Family::name, sizeof(Family), alignof(Family)}...};

    static constexpr bool in_order() {
        for (size_t i = 0; i < count; i++)
            if (static_cast<size_t>(entries[i].id) != i) return false;
        return true;
    }

    // Calls fn with the state as the family's type of number i.
    template <typename F>
    static void visit(size_t i, void *state, F &&fn) {
        size_t k = 0;
        ((k++ == i ? fn(static_cast<Family *>(state)) : void()), ...);
    }
};

using all_families = family_list<load_family, cpu_family, memory_family, pressure_family, host_family>;

static_assert(all_families::in_order(), "families are listed in the order of their numbers");
static_assert(all_families::count <= 64, "a set of families is 64 bits");

}  // namespace

size_t family_count() { return all_families::count; }
const family_entry &family_at(size_t i) { return all_families::entries[i]; }
uint64_t known_families() {
    return all_families::count == 64 ? UINT64_MAX : (uint64_t{1} << all_families::count) - 1;
}

void construct_family(size_t i, void *state) {
    all_families::visit(i, state, [state](auto *typed) { new (state) std::remove_pointer_t<decltype(typed)>(); });
}

void destroy_family(size_t i, void *state) {
    all_families::visit(i, state, [](auto *typed) {
        using family = std::remove_pointer_t<decltype(typed)>;
        typed->~family();
    });
}

bool sample_family(size_t i, void *state, family_sample &sample) {
    bool ok = true;
    all_families::visit(i, state, [&](auto *typed) { ok = typed->sample(sample); });
    return ok;
}

}  // namespace corvane::ext
