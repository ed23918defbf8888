// /proc/PID/stat for the companion library: the input goes to the parser as
// a string, then through a handle as the stat of a process in a tree. The
// name the parser finds lies inside the text and ends at its last ')', and
// the handle has a row of that process exactly when the parser made sense of
// the text, with the same figures.
#include "corvane_ext.h"
#include "ext/processes.h"
#include "ext_handle.h"
#include "require.h"
#include "scratch_tree.h"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr corvane::ext::process_units k_units{100, 4096};

std::string broken(const std::string &text, const corvane::ext::process_stat &parsed, bool ok) {
    if (!ok) return parsed.name == nullptr && parsed.row.pid == 0 ? "" : "a failed parse left values";
    const char *start = text.c_str();
    if (parsed.name < start || parsed.name + parsed.name_len > start + strlen(start)) return "a name outside the text";
    if (parsed.name[parsed.name_len] != ')' || strchr(parsed.name + parsed.name_len + 1, ')') != nullptr)
        return "the name does not end at the last ')'";
    if (parsed.name == start || parsed.name[-1] != '(') return "the name does not follow a '('";
    const auto &row = parsed.row;
    if (!std::isfinite(row.user_seconds) || row.user_seconds < 0 || !std::isfinite(row.system_seconds) ||
        row.system_seconds < 0 || !std::isfinite(row.start_seconds) || row.start_seconds < 0)
        return "a time that is not a finite count";
    if (row.state == 0 || row.state == ' ' || row.kernel_thread > 1 || row.present != 0) return "a bad state or flag";
    return "";
}

// The PID folder the handle finds the text in: the parsed PID where it is a
// folder name the kernel could give, else one that does not match.
std::string folder_of(const corvane::ext::process_stat &parsed, bool ok) {
    const uint64_t pid = ok ? parsed.row.pid : 0;
    return pid > 0 && pid < 10000000000ULL ? std::to_string(pid) : "1";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    corvane::ext::process_stat parsed;
    const bool ok = corvane::ext::parse_process_stat(text.c_str(), k_units, parsed);
    corvane::fuzz::require(broken(text, parsed, ok), "of the parsed line");

    static const std::string &root = []() -> const std::string & {
        const std::string &tree = corvane::fuzz::scratch_tree("");
        std::filesystem::create_directory(tree + "/proc");
        return tree;
    }();
    const std::string folder = root + "/proc/" + folder_of(parsed, ok);
    std::filesystem::create_directory(folder);
    corvane::fuzz::write_file(folder + "/stat", text);
    corvane::fuzz::write_file(folder + "/statm", "");
    corvane::fuzz::write_file(folder + "/cmdline", std::string("fuzz\0", 5));

    corvane_ext *handle = corvane::fuzz::sampled_handle(corvane::fuzz::ext_options(root, CORVANE_EXT_PROCESSES));
    const size_t rows = corvane_ext_process_count(handle);
    // The handle reads the first 4095 bytes and drops a line that fills them.
    const bool whole = strlen(text.c_str()) < 4095;
    const bool expect_row = ok && whole && std::to_string(parsed.row.pid) == folder_of(parsed, ok);
    if (rows != (expect_row ? 1u : 0u)) corvane::fuzz::require("a row without a parse (or the reverse)", "");
    if (rows == 1) {
        corvane_ext_process row{};
        if (corvane_ext_get_process_row(handle, 0, &row, sizeof row) != 0) corvane::fuzz::require("no row 0", "");
        corvane_ext_process expected = parsed.row;
        expected.present = row.present;
        expected.uid = row.uid;
        expected.name = row.name;
        expected.command_line = row.command_line;
        if (memcmp(&row, &expected, sizeof row) != 0) corvane::fuzz::require("the handle and the parser disagree", "");
        if (std::string(row.name) != std::string(parsed.name, parsed.name_len) &&
            memchr(parsed.name, '\0', parsed.name_len) == nullptr)
            corvane::fuzz::require("another name", "");
        // A thread of the kernel has none; its file is not read.
        if (strcmp(row.command_line, row.kernel_thread != 0 ? "" : "fuzz") != 0)
            corvane::fuzz::require("another command line", "");
    }
    corvane_ext_close(handle);
    std::filesystem::remove_all(folder);
    return 0;
}
