// A regular expression of a device or mount filter, in the syntax
// node_exporter's flags take (RE2; PCRE2 reads the same for what filters
// use), matched anywhere in the name as Go's MatchString does.
#pragma once

#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace corvane::metrics {

class pattern {
  public:
    pattern() = default;
    pattern(const pattern &) = delete;
    pattern &operator=(const pattern &) = delete;
    pattern(pattern &&other) noexcept;
    pattern &operator=(pattern &&other) noexcept;
    ~pattern();

    // Compiles `expression`; false with `error` ("missing closing
    // parenthesis at 3") when it is not one.
    bool compile(std::string_view expression, std::string &error);

    // Whether the pattern was set (an empty flag sets none).
    bool set() const { return code_ != nullptr; }
    bool matches(std::string_view text) const;
    const std::string &expression() const { return expression_; }

  private:
    void reset();
    pcre2_real_code_8 *code_ = nullptr;
    pcre2_real_match_data_8 *match_ = nullptr;
    std::string expression_;
};

// A name filter as node_exporter's pairs of flags make one: a name passes
// when it matches `include` (if set) and does not match `exclude` (if set).
struct name_filter {
    pattern include;
    pattern exclude;
    bool passes(std::string_view name) const {
        if (include.set() && !include.matches(name)) return false;
        return !(exclude.set() && exclude.matches(name));
    }
};

} // namespace corvane::metrics
