#include "exposition.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::fuzz {

namespace {

using corvane::tool::metrics_format;

[[noreturn]] void fail(const char *what, std::string_view line) {
    fprintf(stderr, "broken exposition: %s in line \"%.*s\"\n", what, static_cast<int>(line.size()),
            line.data());
    abort();
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or label name (no colons) at
// the start of s; its length, 0 if none.
size_t name_length(std::string_view s, bool colons) {
    size_t n = 0;
    while (n < s.size() && (is_name_char(s[n]) || (colons && s[n] == ':'))) n++;
    if (n > 0 && !(is_name_start(s[0]) || (colons && s[0] == ':'))) return 0;
    return n;
}

// Length of one well-formed UTF-8 sequence at the start of s, 0 if none.
size_t utf8_length(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xF0 && c <= 0xF4   ? 4 : 0;
    if (len == 0 || len > s.size()) return 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (size_t i = 1; i < len; i++) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    }
    return len;
}

// A float as both formats accept it: NaN, +Inf, -Inf or a decimal number
// with an optional exponent, and nothing after it.
bool is_value(std::string_view v) {
    if (v == "NaN" || v == "+Inf" || v == "-Inf") return true;
    size_t i = 0, digits = 0;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) i++;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) digits++;
    if (i < v.size() && v[i] == '.')
        for (i++; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) digits++;
    if (digits == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        i++;
        if (i < v.size() && (v[i] == '-' || v[i] == '+')) i++;
        size_t exp = 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) exp++;
        if (exp == 0) return false;
    }
    return i == v.size();
}

struct family_state {
    std::string name;
    std::string type;
};

// "# HELP name text" and "# TYPE name type"; OpenMetrics also "# EOF".
void check_comment(std::string_view line, family_state &family) {
    const bool help = line.starts_with("# HELP "), type = line.starts_with("# TYPE ");
    if (!help && !type) fail("an unknown comment", line);
    std::string_view rest = line.substr(7);
    const size_t n = name_length(rest, true);
    if (n == 0 || n >= rest.size() || rest[n] != ' ') fail("a family without a name", line);
    if (help) return;
    family.name = std::string(rest.substr(0, n));
    family.type = std::string(rest.substr(n + 1));
    if (family.type != "gauge" && family.type != "counter") fail("an unknown type", line);
}

// name{label="value",...} value, in the family its TYPE line opened.
void check_sample(std::string_view line, metrics_format format, const family_state &family,
                  std::unordered_set<std::string_view> &series) {
    const size_t n = name_length(line, true);
    if (n == 0) fail("a sample without a name", line);
    const std::string_view name = line.substr(0, n);
    const bool counter_total = format == metrics_format::openmetrics && family.type == "counter" &&
                               name == family.name + "_total";
    if (name != family.name && !counter_total) fail("a sample outside its family", line);
    size_t i = n;
    if (i < line.size() && line[i] == '{') {
        for (i++;;) {
            const size_t key = name_length(line.substr(i), false);
            if (key == 0) fail("a label without a name", line);
            i += key;
            if (line.substr(i, 2) != "=\"") fail("a label without =\"", line);
            for (i += 2; i < line.size() && line[i] != '"';) {
                if (line[i] == '\\') {
                    if (i + 1 >= line.size() || strchr("\\\"n", line[i + 1]) == nullptr)
                        fail("an unknown escape", line);
                    i += 2;
                } else {
                    const size_t u = utf8_length(line.substr(i));
                    if (u == 0) fail("a label value that is not UTF-8", line);
                    i += u;
                }
            }
            if (i >= line.size()) fail("an unterminated label value", line);
            i++;
            if (i < line.size() && line[i] == ',') {
                i++;
                continue;
            }
            if (i < line.size() && line[i] == '}') {
                i++;
                break;
            }
            fail("labels not closed", line);
        }
    }
    if (!series.insert(line.substr(0, i)).second) fail("a repeated series", line);
    if (i >= line.size() || line[i] != ' ') fail("no blank before the value", line);
    if (!is_value(line.substr(i + 1))) fail("a value that is not a number", line);
}

}  // namespace

void check_exposition(const std::string &text, metrics_format format) {
    if (text.empty() || text.back() != '\n') fail("text not ending in a newline", text);
    family_state family;
    // Views into `text`, which outlives the set's use.
    static std::unordered_set<std::string_view> series;
    series.clear();
    std::string_view rest(text);
    bool ended = false;
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        if (ended) fail("text after # EOF", line);
        if (format == metrics_format::openmetrics && line == "# EOF")
            ended = true;
        else if (line.starts_with("#"))
            check_comment(line, family);
        else
            check_sample(line, format, family, series);
    }
    if (format == metrics_format::openmetrics && !ended) fail("no # EOF", text);
}

}  // namespace corvane::fuzz
