// The one list of families: a new family adds its header and its type to
// all_families. Calls reach a family's state by its number through this
// list at compile time, not through pointers to functions. Numbers not yet
// given to a family are slots without one (no name, not known).
#include "ext/registry.h"

#include "ext/load.h"
#include "ext/processes.h"

#include <new>
#include <type_traits>

namespace corvane::ext {

namespace {

template <typename... Family>
struct family_list {
    static constexpr size_t listed = sizeof...(Family);
    static constexpr family_entry listed_entries[] = {
        {Family::id, Family::name, sizeof(Family), alignof(Family)}...};
    // Slots: every number up to the highest family's.
    static constexpr size_t count = static_cast<size_t>(listed_entries[listed - 1].id) + 1;

    struct slot_table {
        family_entry slots[count];
        uint64_t known;
    };
    static constexpr slot_table make_slots() {
        slot_table t{};
        for (size_t i = 0; i < count; i++) t.slots[i] = {static_cast<corvane_ext_family>(i), nullptr, 0, 1};
        for (const family_entry &e : listed_entries) {
            t.slots[e.id] = e;
            t.known |= uint64_t{1} << e.id;
        }
        return t;
    }
    static constexpr slot_table table = make_slots();

    static constexpr bool in_order() {
        for (size_t i = 1; i < listed; i++)
            if (listed_entries[i].id <= listed_entries[i - 1].id) return false;
        return true;
    }

    // Calls fn with the state as the family's type of number i.
    template <typename F>
    static void visit(size_t i, void *state, F &&fn) {
        ((static_cast<size_t>(Family::id) == i ? fn(static_cast<Family *>(state)) : void()), ...);
    }
};

using all_families = family_list<load_family, processes_family>;

static_assert(all_families::in_order(), "families are listed in the order of their numbers");
static_assert(all_families::count <= 64, "a set of families is 64 bits");

}  // namespace

size_t family_count() { return all_families::count; }
const family_entry &family_at(size_t i) { return all_families::table.slots[i]; }
uint64_t known_families() { return all_families::table.known; }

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
