// The one list of families: a new family adds its header and its type to
// all_families. Calls reach a family's state by its number through this
// list at compile time, not through pointers to functions.
#include "ext/registry.h"

#include "ext/cgroup.h"
#include "ext/cpu.h"
#include "ext/disks.h"
#include "ext/filesystems.h"
#include "ext/host.h"
#include "ext/load.h"
#include "ext/memory.h"
#include "ext/net.h"
#include "ext/pressure.h"
#include "ext/processes.h"

#include <new>
#include <type_traits>

namespace corvane::ext {

namespace {

template <typename... Family>
struct family_list {
    // Numbers run from 0 to the highest family's; a number no family has
    // yet (one assigned to a family still to come) has an empty entry.
    static constexpr size_t count = sizeof...(Family) == 0 ? 0 : (static_cast<size_t>(Family::id), ...) + 1;

    static constexpr bool in_order() {
        constexpr size_t ids[] = {static_cast<size_t>(Family::id)..., SIZE_MAX};  // one past the last: never read
        for (size_t i = 1; i < sizeof...(Family); i++)
            if (ids[i] <= ids[i - 1]) return false;
        return true;
    }

    struct entry_table {
        family_entry entries[count == 0 ? 1 : count];
    };
    static constexpr entry_table make_entries() {
        entry_table made{};
        for (size_t i = 0; i < count; i++) made.entries[i] = {static_cast<corvane_ext_family>(i), "", 0, 1};
        ((made.entries[Family::id] = {Family::id, Family::name, sizeof(Family), alignof(Family)}), ...);
        return made;
    }
    static constexpr entry_table table = make_entries();

    static constexpr uint64_t bits() { return (uint64_t{0} | ... | (uint64_t{1} << Family::id)); }

    // Calls fn with the state as the type of the family numbered i.
    template <typename F>
    static void visit(size_t i, void *state, F &&fn) {
        ((static_cast<size_t>(Family::id) == i ? fn(static_cast<Family *>(state)) : void()), ...);
    }
};

using all_families = family_list<load_family, cpu_family, memory_family, pressure_family, host_family,
                                 filesystems_family, disks_family, net_family, cgroup_family, processes_family>;

static_assert(all_families::in_order(), "families are listed in the order of their numbers");
static_assert(all_families::count <= 64, "a set of families is 64 bits");

// A family that takes the handle's options is made from them.
template <typename Family>
void construct(void *state, const corvane_ext_options &options) {
    if constexpr (std::is_constructible_v<Family, const corvane_ext_options &>)
        new (state) Family(options);
    else
        new (state) Family();
}

}  // namespace

size_t family_count() { return all_families::count; }
const family_entry &family_at(size_t i) { return all_families::table.entries[i]; }
uint64_t known_families() { return all_families::bits(); }

void construct_family(size_t i, void *state, const corvane_ext_options &options) {
    all_families::visit(i, state, [state, &options](auto *typed) {
        construct<std::remove_pointer_t<decltype(typed)>>(state, options);
    });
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
