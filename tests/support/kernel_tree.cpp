#include "kernel_tree.h"

#include "corvane_backend.h"

namespace corvane::test {

kernel_tree::kernel_tree() { corvane::backend::set_kernel_root(root().c_str()); }

kernel_tree::kernel_tree(const std::string &fixture) : fixture_tree(fixture) {
    corvane::backend::set_kernel_root(root().c_str());
}

kernel_tree::~kernel_tree() { corvane::backend::set_kernel_root(""); }

}  // namespace corvane::test
