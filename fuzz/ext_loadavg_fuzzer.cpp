// /proc/loadavg for the companion library: the input goes to the parser as
// a string, then through a handle as the file of a tree. Whatever the text,
// the record marks only what it holds, the averages are finite and not
// negative, and the handle reads what the parser reads of the same text.
#include "corvane_ext.h"
#include "ext/load.h"
#include "ext_handle.h"
#include "require.h"
#include "scratch_tree.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr uint64_t k_fields = CORVANE_EXT_LOAD_AVERAGES | CORVANE_EXT_LOAD_TASKS | CORVANE_EXT_LOAD_NEWEST_PID;

std::string broken(const corvane_ext_load &load, bool parsed) {
    if ((load.present & ~k_fields) != 0) return "a bit of no field in present";
    if (parsed != (load.present != 0)) return "parsed, yet nothing present (or the reverse)";
    if ((load.present & CORVANE_EXT_LOAD_AVERAGES) == 0 && (load.present & ~CORVANE_EXT_LOAD_AVERAGES) != 0)
        return "tasks without averages";
    for (const double v : {load.load1, load.load5, load.load15})
        if (!std::isfinite(v) || v < 0) return "an average that is not a finite count";
    corvane_ext_load zero{};
    zero.present = load.present;
    if ((load.present & CORVANE_EXT_LOAD_AVERAGES) == 0 && memcmp(&zero, &load, sizeof load) != 0)
        return "values of fields not present";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    corvane_ext_load parsed{};
    const bool ok = corvane::ext::parse_loadavg(text.c_str(), parsed);
    corvane::fuzz::require(broken(parsed, ok), "of the parsed record");

    static const std::string &root = []() -> const std::string & {
        const std::string &tree = corvane::fuzz::scratch_tree("");
        std::filesystem::create_directory(tree + "/proc");
        return tree;
    }();
    corvane::fuzz::write_file(root + "/proc/loadavg", text);
    corvane_ext *handle = corvane::fuzz::sampled_handle(corvane::fuzz::ext_options(root, CORVANE_EXT_LOAD));
    corvane_ext_load load{};
    const int rc = corvane_ext_get_load(handle, &load, sizeof load);
    const corvane_ext_status status = corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_LOAD);
    if ((rc == 0) != (status == CORVANE_EXT_READ)) corvane::fuzz::require("record and status disagree", "");
    // The reader sees the file's start; where the parser saw all of it too,
    // both must agree (a NUL ends the parser's text early in both).
    if (size < 200 && (rc == 0 ? memcmp(&load, &parsed, sizeof load) != 0 : ok))
        corvane::fuzz::require("the handle and the parser disagree", "on the same text");
    corvane_ext_close(handle);
    return 0;
}
