// A handle of the companion library for a fuzz target, over its scratch tree.
#pragma once

#include "corvane_ext.h"
#include "require.h"

#include <cstdint>
#include <string>

namespace corvane::fuzz {

// Options of a handle over root (which must outlive them) for the families.
inline corvane_ext_options ext_options(const std::string &root, uint64_t families) {
    corvane_ext_options options{};
    options.size = sizeof options;
    options.root = root.c_str();
    options.families = families;
    return options;
}

// A handle with these options, sampled once; aborts (the engine keeps the
// input) when it cannot be opened or sampled.
inline corvane_ext *sampled_handle(const corvane_ext_options &options) {
    corvane_ext *handle = nullptr;
    if (corvane_ext_open(&options, &handle) != 0) require("open failed", "at open");
    if (corvane_ext_sample(handle) != 0) require(corvane_ext_error(handle), "at sample");
    return handle;
}

}  // namespace corvane::fuzz
