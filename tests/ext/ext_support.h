// Opening handles of the companion library in tests.
#pragma once

#include "corvane_ext.h"

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::test {

struct handle_closer {
    void operator()(corvane_ext *handle) const { corvane_ext_close(handle); }
};
using ext_handle = std::unique_ptr<corvane_ext, handle_closer>;

// A handle with these options; empty (with rc set) when open fails.
inline ext_handle open_ext(const corvane_ext_options &options, int *rc = nullptr) {
    corvane_ext *handle = nullptr;
    const int result = corvane_ext_open(&options, &handle);
    if (rc != nullptr) *rc = result;
    return ext_handle(handle);
}

// Options naming root (which must outlive them) and the families.
inline corvane_ext_options ext_options(const char *root, uint64_t families) {
    corvane_ext_options options{};
    options.size = sizeof options;
    options.root = root;
    options.families = families;
    return options;
}

// A handle over root for the families; empty (with rc set) when open fails.
inline ext_handle open_ext(const std::string &root, uint64_t families, int *rc = nullptr) {
    const corvane_ext_options options = ext_options(root.c_str(), families);
    corvane_ext *handle = nullptr;
    const int result = corvane_ext_open(&options, &handle);
    if (rc != nullptr) *rc = result;
    return ext_handle(handle);
}

// The output lines of /usr/bin/python3 -c code; false when it did not run
// or failed (psutil comes from Debian's python3-psutil).
inline bool python_lines(const std::string &code, std::vector<std::string> &lines) {
    const std::string command = "/usr/bin/python3 -c '" + code + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buf[4096];
    std::string text;
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::istringstream in(text);
    lines.clear();
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return true;
}

}  // namespace corvane::test
