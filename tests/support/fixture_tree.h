// A throw-away copy of /proc and /sys in a temporary folder.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

// Creates an empty temporary directory, or a copy of the committed fixture
// tests/fixtures/<fixture>, removed with the object. Tests rewrite its files
// between two samples.
class fixture_tree {
public:
    fixture_tree();
    explicit fixture_tree(const std::string &fixture);
    ~fixture_tree();
    fixture_tree(const fixture_tree &) = delete;
    fixture_tree &operator=(const fixture_tree &) = delete;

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

// The names of every committed fixture tree (tests/fixtures/*), sorted.
std::vector<std::string> fixture_names();

// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::string &path);

}  // namespace corvane::test
