// A throw-away copy of /proc and /sys for the backend to read.
#pragma once

#include <string>

namespace corvane::test {

// Creates an empty temporary directory, or a copy of the committed fixture
// tests/fixtures/<fixture>, and points the backend's kernel root at it for
// the lifetime of the object. Tests rewrite its files between two cycles.
class kernel_tree {
public:
    kernel_tree();
    explicit kernel_tree(const std::string &fixture);
    ~kernel_tree();
    kernel_tree(const kernel_tree &) = delete;
    kernel_tree &operator=(const kernel_tree &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }

    // Writes rel (e.g. "proc/stat"), creating its directories.
    void write(const std::string &rel, const std::string &text) const;
    void remove(const std::string &rel) const;
    void mkdir(const std::string &rel) const;
    // A symbolic link at rel pointing at target (absolute or relative).
    void symlink(const std::string &rel, const std::string &target) const;

private:
    std::string root_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::string &path);

}  // namespace corvane::test
