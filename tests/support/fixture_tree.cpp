#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane::test {

fixture_tree::fixture_tree() {
    char tmpl[] = "/tmp/corvane-tree-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = dir != nullptr ? dir : "/nonexistent";
}

fixture_tree::fixture_tree(const std::string &fixture) : fixture_tree() {
    const fs::path source = fs::path(CORVANE_FIXTURES) / fixture;
    if (!fs::is_directory(source)) ADD_FAILURE() << "no fixture " << source;
    fs::copy(source, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

fixture_tree::~fixture_tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void fixture_tree::write(const std::string &rel, const std::string &text) const {
    const fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) ADD_FAILURE() << "cannot write " << p;
}

void fixture_tree::remove(const std::string &rel) const {
    std::error_code ec;
    fs::remove_all(path(rel), ec);
}

void fixture_tree::mkdir(const std::string &rel) const { fs::create_directories(path(rel)); }

void fixture_tree::symlink(const std::string &rel, const std::string &target) const {
    const fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
}

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(CORVANE_FIXTURES))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace corvane::test
