#include "kernel_tree.h"

#include "corvane_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane::test {

kernel_tree::kernel_tree() {
    char tmpl[] = "/tmp/corvane-tree-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = dir != nullptr ? dir : "/nonexistent";
    corvane::backend::set_kernel_root(root_.c_str());
}

kernel_tree::kernel_tree(const std::string &fixture) : kernel_tree() {
    const fs::path source = fs::path(CORVANE_FIXTURES) / fixture;
    if (!fs::is_directory(source)) ADD_FAILURE() << "no fixture " << source;
    fs::copy(source, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

kernel_tree::~kernel_tree() {
    corvane::backend::set_kernel_root("");
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void kernel_tree::write(const std::string &rel, const std::string &text) const {
    const fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) ADD_FAILURE() << "cannot write " << p;
}

void kernel_tree::remove(const std::string &rel) const {
    std::error_code ec;
    fs::remove_all(path(rel), ec);
}

void kernel_tree::mkdir(const std::string &rel) const { fs::create_directories(path(rel)); }

void kernel_tree::symlink(const std::string &rel, const std::string &target) const {
    const fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace corvane::test
