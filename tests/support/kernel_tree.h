// A throw-away copy of /proc and /sys for the backend to read.
#pragma once

#include "fixture_tree.h"

#include <string>

namespace corvane::test {

// A fixture tree that the backend's kernel root points at for the lifetime
// of the object.
class kernel_tree : public fixture_tree {
public:
    kernel_tree();
    explicit kernel_tree(const std::string &fixture);
    ~kernel_tree();
    kernel_tree(const kernel_tree &) = delete;
    kernel_tree &operator=(const kernel_tree &) = delete;
};

}  // namespace corvane::test
