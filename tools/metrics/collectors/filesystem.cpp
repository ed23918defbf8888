// filesystem: size, free space and files of each mount the filters keep,
// as node_exporter's filesystem collector gives them.
#include "collectors.h"

#include <set>
#include <tuple>
#include <vector>

namespace corvane::metrics {

namespace {

std::string_view text(const char *value) { return value != nullptr ? value : ""; }

struct usage_field {
    family_id id;
    uint64_t bit;
    uint64_t corvane_ext_mount::*value;
};

constexpr usage_field usage_fields[] = {
    {family_id::corvane_filesystem_size_bytes, CORVANE_EXT_MOUNT_SPACE, &corvane_ext_mount::size_bytes},
    {family_id::corvane_filesystem_free_bytes, CORVANE_EXT_MOUNT_SPACE, &corvane_ext_mount::free_bytes},
    {family_id::corvane_filesystem_avail_bytes, CORVANE_EXT_MOUNT_SPACE, &corvane_ext_mount::available_bytes},
    {family_id::corvane_filesystem_files, CORVANE_EXT_MOUNT_FILES, &corvane_ext_mount::files},
    {family_id::corvane_filesystem_files_free, CORVANE_EXT_MOUNT_FILES, &corvane_ext_mount::files_free},
};

} // namespace

// A mount point below the root, named from the root as node_exporter does
// under --path.rootfs: "/host/boot" under "/host" is "/boot".
std::string_view below_root(std::string_view mount_point, std::string_view root) {
    if (root == "/" || !mount_point.starts_with(root)) return mount_point;
    const std::string_view rest = mount_point.substr(root.size());
    if (rest.empty()) return "/";
    return rest.front() == '/' ? rest : mount_point;
}

bool collect_filesystem(scrape_context &context) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_FILESYSTEMS);
    if (handle == nullptr) return false;
    const collector_settings &settings = context.settings;
    // The rows to write: kept by the filters, not covered by another mount
    // (its mount point leads to that one), each set of labels once.
    std::vector<corvane_ext_mount> rows;
    std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
    const std::size_t count = corvane_ext_mount_count(handle);
    for (std::size_t i = 0; i < count; i++) {
        corvane_ext_mount m{};
        if (corvane_ext_get_mount_row(handle, i, &m, sizeof m) != 0) return false;
        if (m.flags & CORVANE_EXT_MOUNT_HIDDEN) continue;
        m.mount_point = below_root(text(m.mount_point), settings.root).data();  // a suffix: still terminated
        if (settings.mount_points_exclude.matches(text(m.mount_point)) ||
            settings.fs_types_exclude.matches(text(m.type)))
            continue;
        if (!seen.emplace(text(m.source), text(m.type), text(m.mount_point)).second) continue;
        rows.push_back(m);
    }
    exposition_writer &out = context.out;
    for (const usage_field &f : usage_fields) {
        out.family(f.id);
        for (const corvane_ext_mount &m : rows)
            if (m.usage == CORVANE_EXT_USAGE_MEASURED && (m.present & f.bit))
                out.sample({text(m.source), text(m.type), text(m.mount_point)}, m.*f.value);
    }
    out.family(family_id::corvane_filesystem_readonly);
    for (const corvane_ext_mount &m : rows) {
        const bool read_only = (m.flags & (CORVANE_EXT_MOUNT_READ_ONLY | CORVANE_EXT_MOUNT_SUPER_READ_ONLY)) != 0;
        out.sample({text(m.source), text(m.type), text(m.mount_point)}, uint64_t{read_only ? 1U : 0U});
    }
    out.family(family_id::corvane_filesystem_device_error);
    for (const corvane_ext_mount &m : rows)
        out.sample({text(m.source), text(m.type), text(m.mount_point)},
                   uint64_t{m.usage == CORVANE_EXT_USAGE_MEASURED ? 0U : 1U});
    return true;
}

} // namespace corvane::metrics
