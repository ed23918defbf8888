// The Prometheus and OpenMetrics text of a fixed sample, against golden files.
// Set CORVANE_UPDATE_GOLDEN=1 to rewrite them from the current output.
#include "metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using corvane::tool::metrics_format;

// Two cores, three mount rows (one repeating "/", one needing every escape)
// and three interfaces (one with a valid two-byte letter, one with bytes
// that are not UTF-8).
corvane::tool::sample two_core_sample() {
    corvane::tool::sample s{};
    s.timestamp = 1718000000;
    s.cpu.core_count = 2;
    s.cpu.cores[0] = {5231.62, 1022.21, 88412.25, 0.0, 12.88, 12.5, 2400};
    s.cpu.cores[1] = {4980.32, 998.56, 88703.81, 1.5, 9.55, 25.0, 1800};
    s.cpu.total_usage_percent = 18.75;
    s.memory = {8254390272, 5158993920, 4127195136, 3221225472,
                268435456,  134217728,  2147483648, 37.5};
    const auto disk = [](const char *name, uint64_t total, uint64_t free) {
        corvane_disk_info d{};
        strncpy(d.name, name, sizeof d.name - 1);
        d.total_bytes = total;
        d.free_bytes = free;
        d.read_bytes_sec = 204800;
        d.write_bytes_sec = 122880;
        d.read_iops = 10;
        d.write_iops = 30;
        d.queue_length = 1.25;
        return d;
    };
    s.disks[0] = disk("/", 105089261568, 61345832960);
    s.disks[1] = disk("/srv/a \"b\" \\c\nd", 1073741824, 536870912);
    s.disks[2] = disk("/", 105089261568, 61345832960); // a bind mount of the same path
    s.disk_count = 3;
    const auto net = [](const char *name, uint64_t rx, int32_t up) {
        corvane_net_info n{};
        strncpy(n.name, name, sizeof n.name - 1);
        n.bytes_recv_sec = rx;
        n.bytes_sent_sec = 4096;
        n.packets_recv_sec = 20;
        n.packets_sent_sec = 12;
        n.errors_in = 3;
        n.errors_out = 1;
        n.is_up = up;
        return n;
    };
    s.nets[0] = net("eth0", 15360, 1);
    s.nets[1] = net("br-\xc3\xa9t\xc3\xa9", 0, 0);
    s.nets[2] = net("wl\xff" "an\xc3", 512, 1);
    s.net_count = 3;
    s.system = {93602, 187, 412, 2976, 1850, 3700};
    return s;
}

// Names each parameterised case after its `name` member.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &test) {
    return test.param.name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct golden_case {
    const char *name;
    metrics_format format;
    const char *file;
};

class metrics_text_golden : public testing::TestWithParam<golden_case> {};

TEST_P(metrics_text_golden, matches_golden_text) {
    const golden_case &c = GetParam();
    std::string out;
    corvane::tool::append_metrics(two_core_sample(), c.format, out);
    corvane::tool::append_end(c.format, out);
    const std::string path = std::string(CORVANE_GOLDEN_DIR) + "/" + c.file;
    if (getenv("CORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << out;
    EXPECT_EQ(out, read_file(path));
}

TEST_P(metrics_text_golden, reused_buffer_gives_the_same_text) {
    const golden_case &c = GetParam();
    std::string first, buffer;
    corvane::tool::append_metrics(two_core_sample(), c.format, first);
    for (int round = 0; round < 2; round++) {
        buffer.clear();
        corvane::tool::append_metrics(two_core_sample(), c.format, buffer);
        EXPECT_EQ(buffer, first);
    }
}

INSTANTIATE_TEST_SUITE_P(formats, metrics_text_golden,
                         testing::Values(golden_case{"prometheus", metrics_format::prometheus,
                                                     "two_core_sample.prom"},
                                         golden_case{"openmetrics", metrics_format::openmetrics,
                                                     "two_core_sample.om"}),
                         case_name<golden_case>);

TEST(metrics_text, empty_tables_keep_every_family_header) {
    corvane::tool::sample s{};
    std::string out;
    corvane::tool::append_metrics(s, metrics_format::prometheus, out);
    EXPECT_NE(out.find("# TYPE corvane_filesystem_size_bytes gauge\n# HELP corvane_filesystem_avail_bytes"),
              std::string::npos);
    EXPECT_EQ(out.find("\ncorvane_disk_io_queue_length "), std::string::npos);
    EXPECT_EQ(out.find("{"), std::string::npos) << "no labelled sample without rows";
}

TEST(metrics_text, counts_outside_the_tables_are_clamped) {
    corvane::tool::sample s = two_core_sample();
    s.cpu.core_count = 1000;
    s.disk_count = -5;
    s.net_count = 1000;
    std::string out;
    corvane::tool::append_metrics(s, metrics_format::prometheus, out);
    EXPECT_NE(out.find("corvane_cpu_cores 1000\n"), std::string::npos);
    EXPECT_NE(out.find("corvane_cpu_usage_ratio{cpu=\"127\"}"), std::string::npos);
    EXPECT_EQ(out.find("corvane_cpu_usage_ratio{cpu=\"128\"}"), std::string::npos);
    EXPECT_EQ(out.find("mountpoint="), std::string::npos);
}

// A stray byte is written as U+FFFD: a name holding U+FFFD itself is the
// same label value, and must not make a second series.
TEST(metrics_text, names_written_alike_make_one_series) {
    corvane::tool::sample s{};
    s.cpu.core_count = 1;
    strcpy(s.disks[0].name, "/\xff");
    strcpy(s.disks[1].name, "/\xef\xbf\xbd");
    s.disk_count = 2;
    strcpy(s.nets[0].name, "\xef\xbf\xbd" "0");
    strcpy(s.nets[1].name, "\x80" "0");
    s.net_count = 2;
    std::string out;
    corvane::tool::append_metrics(s, metrics_format::prometheus, out);
    const auto count = [&out](const std::string &line) {
        int n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("\ncorvane_filesystem_size_bytes{mountpoint=\"/\xef\xbf\xbd\"} "), 1);
    EXPECT_EQ(count("\ncorvane_network_up{interface=\"\xef\xbf\xbd" "0\"} "), 1);
}

struct label_case {
    const char *name;
    const char *input;
    std::size_t max_len;
    const char *expected;
};

class label_value : public testing::TestWithParam<label_case> {};

TEST_P(label_value, is_escaped_and_valid_utf8) {
    const label_case &c = GetParam();
    std::string out = "x";
    corvane::tool::append_label_value(out, c.input, c.max_len);
    EXPECT_EQ(out, std::string("x") + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, label_value,
    testing::Values(
        label_case{"plain", "eth0", 64, "eth0"},
        label_case{"escapes", "a\\b\"c\nd", 64, "a\\\\b\\\"c\\nd"},
        label_case{"valid_multibyte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 64,
                   "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        label_case{"stray_byte", "a\xff" "b", 64, "a\xef\xbf\xbd" "b"},
        label_case{"cut_sequence_at_end", "a\xe2\x82", 64, "a\xef\xbf\xbd\xef\xbf\xbd"},
        label_case{"overlong_slash", "\xc0\xaf", 64, "\xef\xbf\xbd\xef\xbf\xbd"},
        label_case{"surrogate", "\xed\xa0\x80", 64, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        label_case{"above_u10ffff", "\xf4\x90\x80\x80", 64,
                   "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        label_case{"bounded_without_nul", "abcdef", 3, "abc"},
        label_case{"bound_cuts_a_sequence", "a\xc3\xa9", 2, "a\xef\xbf\xbd"}),
    case_name<label_case>);

struct single_metric_case {
    const char *name;
    metrics_format format;
    const char *type;
    const char *metric;
    const char *help;
    double value;
    const char *expected;
};

class single_metric : public testing::TestWithParam<single_metric_case> {};

TEST_P(single_metric, writes_family_and_sample) {
    const single_metric_case &c = GetParam();
    std::string out;
    corvane::tool::append_metric(out, c.format, c.metric, c.type, c.help, c.value);
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, single_metric,
    testing::Values(
        single_metric_case{"prometheus_counter", metrics_format::prometheus, "counter",
                           "corvane_scrapes_total", "Scrapes served.", 42,
                           "# HELP corvane_scrapes_total Scrapes served.\n"
                           "# TYPE corvane_scrapes_total counter\n"
                           "corvane_scrapes_total 42\n"},
        single_metric_case{"openmetrics_counter_family_drops_total", metrics_format::openmetrics,
                           "counter", "corvane_scrapes_total", "Scrapes served.", 42,
                           "# HELP corvane_scrapes Scrapes served.\n"
                           "# TYPE corvane_scrapes counter\n"
                           "corvane_scrapes_total 42\n"},
        single_metric_case{"prometheus_help_escapes", metrics_format::prometheus, "gauge", "g",
                           "a\\b\n\"c\"", 0.5,
                           "# HELP g a\\\\b\\n\"c\"\n# TYPE g gauge\ng 0.5\n"},
        single_metric_case{"openmetrics_help_escapes_quotes", metrics_format::openmetrics,
                           "gauge", "g", "a\\b\n\"c\"", 0.5,
                           "# HELP g a\\\\b\\n\\\"c\\\"\n# TYPE g gauge\ng 0.5\n"},
        single_metric_case{"not_a_number", metrics_format::prometheus, "gauge", "g", "h", NAN,
                           "# HELP g h\n# TYPE g gauge\ng NaN\n"},
        single_metric_case{"infinity", metrics_format::openmetrics, "gauge", "g", "h", -INFINITY,
                           "# HELP g h\n# TYPE g gauge\ng -Inf\n"},
        single_metric_case{"large_whole_number", metrics_format::prometheus, "gauge", "g", "h",
                           1e20, "# HELP g h\n# TYPE g gauge\ng 1e+20\n"},
        single_metric_case{"small_fraction", metrics_format::prometheus, "gauge", "g", "h",
                           0.000123, "# HELP g h\n# TYPE g gauge\ng 0.000123\n"}),
    case_name<single_metric_case>);

TEST(metrics_text, end_marks_only_openmetrics) {
    std::string prom, om;
    corvane::tool::append_end(metrics_format::prometheus, prom);
    corvane::tool::append_end(metrics_format::openmetrics, om);
    EXPECT_EQ(prom, "");
    EXPECT_EQ(om, "# EOF\n");
}

} // namespace
