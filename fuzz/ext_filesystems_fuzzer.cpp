// /proc/self/mountinfo for the companion library: each line goes to the
// parser, then the text as the file of a tree through a handle listing
// every mount. Whatever the text, the handle gives a row per line the
// parser takes, with its decoded mount point; a hidden mount is never
// measured; present and usage hold only what they can.
#include "corvane_ext.h"
#include "ext/filesystems.h"
#include "ext_handle.h"
#include "require.h"
#include "scratch_tree.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint64_t k_present = CORVANE_EXT_MOUNT_DEVICE_NUMBER | CORVANE_EXT_MOUNT_SPACE | CORVANE_EXT_MOUNT_FILES;
constexpr uint64_t k_flags = CORVANE_EXT_MOUNT_READ_ONLY | CORVANE_EXT_MOUNT_SUPER_READ_ONLY |
                             CORVANE_EXT_MOUNT_NETWORK_FS | CORVANE_EXT_MOUNT_HIDDEN |
                             CORVANE_EXT_MOUNT_DEFAULT_SELECTION;

std::string broken(const corvane_ext_mount &row, const std::string &point) {
    if ((row.present & ~k_present) != 0) return "a bit of no field in present";
    if ((row.flags & ~k_flags) != 0) return "an unknown flag";
    if (row.mount_point == nullptr || row.type == nullptr || row.source == nullptr || row.fs_root == nullptr ||
        row.mount_options == nullptr || row.super_options == nullptr)
        return "a text missing";
    // A decoded "\000" (never in a path) ends the text a C caller sees.
    if (strcmp(point.c_str(), row.mount_point) != 0) return "the mount point differs from the parser's";
    const bool hidden = (row.flags & CORVANE_EXT_MOUNT_HIDDEN) != 0;
    if (hidden != (row.usage == CORVANE_EXT_USAGE_HIDDEN)) return "hidden, yet measured (or the reverse)";
    if (hidden && (row.flags & CORVANE_EXT_MOUNT_DEFAULT_SELECTION) != 0) return "hidden in the default selection";
    const bool measured = row.usage == CORVANE_EXT_USAGE_MEASURED;
    if (measured != ((row.present & CORVANE_EXT_MOUNT_SPACE) != 0)) return "space present without a measurement";
    if (!measured && (row.size_bytes | row.free_bytes | row.available_bytes | row.files | row.files_free) != 0)
        return "figures of no measurement";
    if (row.usage < CORVANE_EXT_USAGE_MEASURED || row.usage > CORVANE_EXT_USAGE_NO_WORKER) return "no such usage";
    if (row.usage == CORVANE_EXT_USAGE_NETWORK_NOT_ASKED && (row.flags & CORVANE_EXT_MOUNT_NETWORK_FS) == 0)
        return "a network usage of a local mount";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> points;  // of each line the parser takes
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        corvane::ext::mountinfo_line parsed;
        if (corvane::ext::parse_mountinfo_line(line.data(), parsed))
            points.emplace_back(parsed.mount_point.text, parsed.mount_point.len);
        start = end + 1;
    }

    static const std::string &root = []() -> const std::string & {
        const std::string &tree = corvane::fuzz::scratch_tree("");
        std::filesystem::create_directories(tree + "/proc/self");
        return tree;
    }();
    corvane::fuzz::write_file(root + "/proc/self/mountinfo", text);
    corvane_ext_options options = corvane::fuzz::ext_options(root, CORVANE_EXT_FILESYSTEMS);
    options.mounts = CORVANE_EXT_MOUNTS_EVERY;
    corvane_ext *handle = corvane::fuzz::sampled_handle(options);
    const corvane_ext_status status = corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_FILESYSTEMS);
    const size_t count = corvane_ext_mount_count(handle);
    if ((status == CORVANE_EXT_READ) != (count != 0)) corvane::fuzz::require("rows and status disagree", "");
    // The reader ends a line at a NUL the parser's text never holds.
    const bool comparable = text.find('\0') == std::string::npos;
    if (comparable && count != points.size()) corvane::fuzz::require("a row per mount line", "of the handle");
    for (size_t i = 0; i < count; i++) {
        corvane_ext_mount row{};
        if (corvane_ext_get_mount_row(handle, i, &row, sizeof row) != 0) corvane::fuzz::require("a row", "copied");
        corvane::fuzz::require(broken(row, comparable ? points[i] : std::string(row.mount_point)), "of a row");
    }
    corvane_ext_close(handle);
    return 0;
}
