// The one list of families: a new family adds its header and its type to
// all_families. Calls reach a family's state by its number through this
// list at compile time, not through pointers to functions. Numbers not yet
// given to a family are slots without one (no name, not known).
#include "ext/registry.h"

#include "ext/cpu.h"
#include "ext/host.h"
#include "ext/load.h"
#include "ext/memory.h"
#include "ext/pressure.h"
#include "ext/processes.h"

#include <algorithm>
#include <array>
#include <new>
#include <type_traits>

namespace corvane::ext {

namespace {

// Every number up to the highest family's has a slot; numbers without a
// family have no name.
template <typename... Family>
constexpr size_t slot_count = std::max({static_cast<size_t>(Family::id)...}) + 1;

template <typename... Family>
constexpr std::array<family_entry, slot_count<Family...>> make_slots() {
    std::array<family_entry, slot_count<Family...>> slots{};
    for (size_t i = 0; i < slots.size(); i++) slots[i] = {static_cast<corvane_ext_family>(i), nullptr, 0, 1};
    ((slots[Family::id] = family_entry{Family::id, Family::name, sizeof(Family), alignof(Family)}), ...);
    return slots;
}

template <typename... Family>
struct family_list {
    static constexpr size_t count = slot_count<Family...>;
    static constexpr std::array<family_entry, count> slots = make_slots<Family...>();
    static constexpr uint64_t known = ((uint64_t{1} << Family::id) | ...);

    static constexpr bool in_order() {
        constexpr std::array<size_t, sizeof...(Family)> ids = {static_cast<size_t>(Family::id)...};
        for (size_t i = 1; i < ids.size(); i++)
            if (ids[i] <= ids[i - 1]) return false;
        return true;
    }

    // Calls fn with the state as the family's type of number i.
    template <typename F>
    static void visit(size_t i, void *state, F &&fn) {
        ((static_cast<size_t>(Family::id) == i ? fn(static_cast<Family *>(state)) : void()), ...);
    }
};

using all_families =
    family_list<load_family, cpu_family, memory_family, pressure_family, host_family, processes_family>;

static_assert(all_families::in_order(), "families are listed in the order of their numbers");
static_assert(all_families::count <= 64, "a set of families is 64 bits");

}  // namespace

size_t family_count() { return all_families::count; }
const family_entry &family_at(size_t i) { return all_families::slots[i]; }
uint64_t known_families() { return all_families::known; }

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
