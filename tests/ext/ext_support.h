// Opening handles of the companion library in tests.
#pragma once

#include "command_output.h"
#include "corvane_ext.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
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
    return open_ext(ext_options(root.c_str(), families), rc);
}

// Every row of a table of the handle's last sample: count rows
// (corvane_ext_disk_count, ...), each copied by get (corvane_ext_get_disk_row,
// ...); a copy that fails fails the test.
template <typename Row>
std::vector<Row> rows_of(corvane_ext *handle, size_t (*count)(const corvane_ext *),
                         int (*get)(const corvane_ext *, size_t, Row *, size_t)) {
    std::vector<Row> rows(count(handle));
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(get(handle, i, &rows[i], sizeof rows[i]), 0) << corvane_ext_error(handle);
    return rows;
}

// The output lines of /usr/bin/python3 -c code; false when it did not run
// or failed (psutil comes from Debian's python3-psutil).
inline bool python_lines(const std::string &code, std::vector<std::string> &lines) {
    return command_lines("/usr/bin/python3 -c '" + code + "'", lines);
}

}  // namespace corvane::test
