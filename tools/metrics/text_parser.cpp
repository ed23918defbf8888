/*
 * Turns exposition text into families line by line, stopping at the first line it refuses. Small
 * take_ helpers consume the front of a shared view, and the parser class builds families from
 * comment lines and files samples under them. Its name index and record of declared types last for
 * one parse, so what a line means depends on those before it: a TYPE line must come before the
 * samples of its family. A separate function builds an order-independent key for a sample's
 * labels.
 */
#include "text_parser.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace corvane::metrics {

namespace {

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t'; }

// Reads the characters of a metric name (':' allowed) or a label name.
std::string_view take_name(std::string_view &rest, bool metric) {
    // A digit is accepted only after the first character. When nothing fits, the result is empty
    // and `rest` stays as it was, which callers take as an invalid name.
    std::size_t n = 0;
    while (n < rest.size() && (n == 0 ? name_start(rest[n]) || (metric && rest[n] == ':')
                                      : name_char(rest[n]) || (metric && rest[n] == ':')))
        n++;
    const std::string_view name = rest.substr(0, n);
    rest.remove_prefix(n);
    return name;
}

void skip_blanks(std::string_view &rest) {
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
}

std::string_view take_token(std::string_view &rest) {
    // Leading blanks are dropped first, so an empty token means that the line has nothing more;
    // the check for text after a sample's value relies on this.
    skip_blanks(rest);
    std::size_t n = 0;
    while (n < rest.size() && !blank(rest[n])) n++;
    const std::string_view token = rest.substr(0, n);
    rest.remove_prefix(n);
    return token;
}

// A sample value as Go's ParseFloat reads one (NaN, Inf, +Inf, -Inf, 1e3),
// whatever the locale.
bool parse_value(std::string_view token, double &value) {
    // from_chars takes a minus sign but no plus sign, so "+Inf" has to reach it as "Inf".
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty() || token.front() == '+') return false;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) return false;
    // The whole token must be used up: "1e3" gives 1000, while "12x" stops at the x and is
    // refused.
    return ec == std::errc() && end == token.data() + token.size();
}

// A quoted label value: \\, \" and \n are the escapes; the closing quote
// ends it.
bool take_label_value(std::string_view &rest, std::string &value) {
    if (rest.empty() || rest.front() != '"') return false;
    rest.remove_prefix(1);
    value.clear();
    while (!rest.empty()) {
        const char c = rest.front();
        rest.remove_prefix(1);
        // The quote is already consumed here, so the caller goes on with the character after it.
        // Text that runs out before a closing quote is refused below.
        if (c == '"') return true;
        if (c != '\\') {
            value += c;
            continue;
        }
        if (rest.empty()) return false;
        const char e = rest.front();
        rest.remove_prefix(1);
        if (e == '\\') value += '\\';
        else if (e == '"') value += '"';
        else if (e == 'n') value += '\n';
        else return false;
    }
    return false;
}

std::string unescape_help(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        // HELP text has no escape for the quote, and an unknown escape or a final backslash is
        // kept as it stands. Skipping the second character keeps a pair from being read twice: two
        // backslashes and an n become one backslash and an n, not a newline.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == 'n')) {
            out += text[i + 1] == 'n' ? '\n' : '\\';
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

constexpr std::string_view known_types[] = {"counter", "gauge", "histogram", "summary", "untyped"};

// Holds a reference to the caller's vector and adds to it directly, so families from earlier lines
// remain there when a later line fails.
class parser {
  public:
    explicit parser(std::vector<parsed_family> &families) : families_(families) {}

    bool line(std::string_view text, std::string &error) {
        std::string_view rest = text;
        skip_blanks(rest);
        if (rest.empty()) return true;
        if (rest.front() == '#') return comment(rest.substr(1), error);
        return sample(rest, error);
    }

  private:
    bool comment(std::string_view rest, std::string &error) {
        const std::string_view keyword = take_token(rest);
        if (keyword != "HELP" && keyword != "TYPE") return true; // a plain comment
        skip_blanks(rest);
        const std::string_view name = take_name(rest, true);
        if (name.empty() || (!rest.empty() && !blank(rest.front()))) {
            error = "invalid metric name in comment";
            return false;
        }
        // Either keyword creates the family if it is new, so one with a HELP line and no samples
        // still appears in the result.
        parsed_family &f = family_named(name);
        if (keyword == "HELP") {
            if (f.has_help) {
                error = "second HELP line for metric name " + std::string(name);
                return false;
            }
            // Just one blank separates name and text; further ones belong to the help, so two
            // blanks before "b" give " b".
            if (!rest.empty()) rest.remove_prefix(1); // the blank after the name
            f.help = unescape_help(rest);
            f.has_help = true;
            return true;
        }
        const std::string_view type = take_token(rest);
        skip_blanks(rest);
        if (std::find(std::begin(known_types), std::end(known_types), type) == std::end(known_types) ||
            !rest.empty()) {
            error = "unknown metric type \"" + std::string(type) + "\"";
            return false;
        }
        // The type itself can't show whether a TYPE line was seen, since "untyped" is both the
        // default and a type that can be declared; hence the separate map.
        if (typed_.contains(f.name)) {
            error = "second TYPE line for metric name " + f.name;
            return false;
        }
        // Samples are matched to families by the type known when they are read, so a later type
        // would leave earlier ones unchecked.
        if (!f.samples.empty()) {
            error = "TYPE line for " + f.name + " after its samples";
            return false;
        }
        typed_[f.name] = true;
        f.type = type;
        return true;
    }

    bool sample(std::string_view rest, std::string &error) {
        parsed_sample s;
        s.name = take_name(rest, true);
        if (s.name.empty()) {
            error = "invalid metric name";
            return false;
        }
        if (!rest.empty() && !blank(rest.front()) && rest.front() != '{') {
            error = "invalid character after the metric name";
            return false;
        }
        skip_blanks(rest);
        if (!rest.empty() && rest.front() == '{' && !labels(rest, s, error)) return false;
        const std::string_view value = take_token(rest);
        if (!parse_value(value, s.value)) {
            error = "expected a float as value, got \"" + std::string(value) + "\"";
            return false;
        }
        if (!take_token(rest).empty()) {
            error = "client-side timestamps are not supported";
            return false;
        }
        // The family is looked up last, so a sample with bad labels or a bad value creates none.
        parsed_family *f = owner(s, error);
        if (f == nullptr) return false;
        f->samples.push_back(std::move(s));
        return true;
    }

    static bool labels(std::string_view &rest, parsed_sample &s, std::string &error) {
        rest.remove_prefix(1); // '{'
        for (;;) {
            skip_blanks(rest);
            // Tested at the top of every round, so both "{}" and a comma before the brace, as in
            // {a="1",}, are accepted.
            if (!rest.empty() && rest.front() == '}') {
                rest.remove_prefix(1);
                return true;
            }
            parsed_label l;
            l.name = take_name(rest, false);
            if (l.name.empty() || l.name == "__name__") {
                error = "invalid label name";
                return false;
            }
            skip_blanks(rest);
            if (rest.empty() || rest.front() != '=') {
                error = "expected '=' after label name " + l.name;
                return false;
            }
            rest.remove_prefix(1);
            skip_blanks(rest);
            if (!take_label_value(rest, l.value)) {
                error = "invalid value of label " + l.name;
                return false;
            }
            // A linear search over the labels read so far; the name must be unique within the
            // sample for its series key to be well defined.
            for (const parsed_label &other : s.labels)
                if (other.name == l.name) {
                    error = "label " + l.name + " given twice";
                    return false;
                }
            s.labels.push_back(std::move(l));
            skip_blanks(rest);
            if (!rest.empty() && rest.front() == ',') {
                rest.remove_prefix(1);
            } else if (rest.empty() || rest.front() != '}') {
                error = "expected ',' or '}' after a label";
                return false;
            }
        }
    }

    static bool has_label(const parsed_sample &s, std::string_view name) {
        return std::any_of(s.labels.begin(), s.labels.end(),
                           [&](const parsed_label &l) { return l.name == name; });
    }

    // The family a sample belongs to: its own name's, or that of a histogram
    // or summary it is a _bucket, _sum or _count of.
    parsed_family *owner(const parsed_sample &s, std::string &error) {
        const std::string_view name = s.name;
        for (const std::string_view suffix : {"_bucket", "_sum", "_count"}) {
            if (!name.ends_with(suffix)) continue;
            const auto base = index_.find(std::string(name.substr(0, name.size() - suffix.size())));
            // Without a histogram or summary of the base name declared earlier, the suffix is just
            // part of the name: a counter called "x_count" gets its own family.
            if (base == index_.end()) continue;
            parsed_family &f = families_[base->second];
            if (f.type != "histogram" && f.type != "summary") continue;
            // A bucket needs a histogram and an "le" label. With "x" declared a summary,
            // "x_bucket" is an error rather than a new family.
            if (suffix == "_bucket" && (f.type != "histogram" || !has_label(s, "le"))) {
                error = "invalid bucket of " + f.name;
                return nullptr;
            }
            return &f;
        }
        parsed_family &f = family_named(name);
        // A histogram has no samples under its bare name, and a summary has only its quantiles
        // there.
        if (f.type == "histogram" || (f.type == "summary" && !has_label(s, "quantile"))) {
            error = "invalid sample of " + f.type + " " + f.name;
            return nullptr;
        }
        return &f;
    }

    parsed_family &family_named(std::string_view name) {
        // The size before the append is the position the new family will take. Positions are
        // stored because the vector moves its elements as it grows; for the same reason the
        // returned reference holds only until the next family is added.
        const auto [at, added] = index_.try_emplace(std::string(name), families_.size());
        if (added) {
            families_.emplace_back();
            families_.back().name = name;
        }
        return families_[at->second];
    }

    std::vector<parsed_family> &families_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_map<std::string, bool> typed_;
};

} // namespace

bool parse_text(std::string_view text, std::vector<parsed_family> &families, std::string &error) {
    // The parser's index starts empty and counts positions from zero, so the vector must be empty
    // too.
    families.clear();
    parser p(families);
    std::size_t number = 0;
    while (!text.empty()) {
        number++;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is parsed like the others. Blank lines are counted as
        // well, so the number in the error matches the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string why;
        if (!p.line(line, why)) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

std::string series_key(const parsed_sample &sample) {
    // Sorting pointers leaves the sample's own label order alone and copies no strings.
    std::vector<const parsed_label *> sorted;
    sorted.reserve(sample.labels.size());
    for (const parsed_label &l : sample.labels) sorted.push_back(&l);
    std::sort(sorted.begin(), sorted.end(),
              [](const parsed_label *a, const parsed_label *b) { return a->name < b->name; });
    std::string key = sample.name;
    for (const parsed_label *l : sorted) {
        // The zero bytes keep neighbouring parts apart: label "ab" with value "c" and label "a"
        // with value "bc" would otherwise give the same key.
        key += '\0';
        key += l->name;
        key += '\0';
        key += l->value;
    }
    return key;
}

} // namespace corvane::metrics
