// The textfile collector and its reader of the text format.
#include "collectors.h"
#include "text_parser.h"

#include <fixture_tree.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using namespace corvane::metrics;

TEST(text_parser, reads_what_the_format_allows) {
    std::vector<parsed_family> families;
    std::string error;
    // Escapes are doubled for C++: \\n here is a backslash and an n in the text that the parser
    // sees. The odd spacing and the comma before '}' are there because the format allows both.
    const char *text = "# HELP jobs_total Jobs done,\\n with \\\\ and \"quotes\".\n"
                       "# TYPE jobs_total counter\n"
                       "jobs_total{kind=\"a\\\"b\\\\c\\nd\",} 3\n"
                       "  jobs_total { kind = \"e\" }   4.5e3  \n"
                       "# a comment\n"
                       "\n"
                       "# TYPE latency histogram\n"
                       "latency_bucket{le=\"0.5\"} 1\n"
                       "latency_bucket{le=\"+Inf\"} 2\n"
                       "latency_sum 0.75\n"
                       "latency_count 2\n"
                       "bare NaN\n"
                       "other:name -Inf\n";
    ASSERT_TRUE(parse_text(text, families, error)) << error;
    // The families are jobs_total, latency, bare and other:name. The _bucket, _sum and _count
    // lines belong to the histogram declared before them and start no family of their own.
    ASSERT_EQ(families.size(), 4U);
    // In HELP only the backslash and the newline are escaped, so the quotes stand as they are; a
    // label value, checked below, has its quotes escaped as well.
    EXPECT_EQ(families[0].help, "Jobs done,\n with \\ and \"quotes\".");
    EXPECT_EQ(families[0].type, "counter");
    ASSERT_EQ(families[0].samples.size(), 2U);
    EXPECT_EQ(families[0].samples[0].labels[0].value, "a\"b\\c\nd");
    EXPECT_EQ(families[0].samples[1].value, 4500);
    EXPECT_EQ(families[1].name, "latency");
    // These are the two buckets, the sum and the count.
    EXPECT_EQ(families[1].samples.size(), 4U);
    // A sample without a TYPE line before it still makes a family, of type untyped.
    EXPECT_EQ(families[2].type, "untyped");
    EXPECT_EQ(families[3].name, "other:name");
}

TEST(text_parser, refuses_what_node_exporter_refuses) {
    struct bad_text {
        const char *text;
        const char *why;
    };
    // Several rows are one step away from valid text: \t is no escape of the format, 1e999 is too
    // large for a double and is refused instead of becoming infinity, and a TYPE that would be
    // fine at the top is refused once the metric has a sample. The histogram bucket is refused
    // because it has no `le` label.
    const bad_text cases[] = {
        {"metric 1 1700000000000\n", "timestamps"},
        {"metric{a=\"1\",a=\"2\"} 1\n", "given twice"},
        {"metric{__name__=\"x\"} 1\n", "invalid label name"},
        {"metric{a=\"1} 1\n", "invalid value of label a"},
        {"metric{a=\"\\t\"} 1\n", "invalid value of label a"},
        {"metric{a=1} 1\n", "invalid value of label a"},
        {"metric{a=\"1\" b=\"2\"} 1\n", "expected ','"},
        {"metric one\n", "expected a float"},
        {"metric 1e999\n", "expected a float"},
        {"metric\n", "expected a float"},
        {"0metric 1\n", "invalid metric name"},
        {"metric-name 1\n", "invalid character"},
        {"# TYPE metric gauge\n# TYPE metric gauge\n", "second TYPE"},
        {"# HELP metric a\n# HELP metric b\n", "second HELP"},
        {"metric 1\n# TYPE metric gauge\n", "after its samples"},
        {"# TYPE metric countr\n", "unknown metric type"},
        {"# TYPE h histogram\nh_bucket 1\n", "invalid bucket"},
        {"# TYPE h histogram\nh 1\n", "invalid sample of histogram"},
        {"# TYPE s summary\ns 1\n", "invalid sample of summary"},
        {"# HELP\n", "invalid metric name in comment"},
    };
    for (const bad_text &c : cases) {
        std::vector<parsed_family> families;
        std::string error;
        EXPECT_FALSE(parse_text(c.text, families, error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
        EXPECT_EQ(error.rfind("line ", 0), 0U) << error;
    }
}

// The textfile collector alone over a folder, with what it logged.
struct textfile_run {
    std::string text;
    // One entry for each message logged, without its level.
    std::vector<std::string> log;
};

textfile_run collect(const std::string &folder, corvane::tool::metrics_format format =
                                                     corvane::tool::metrics_format::prometheus) {
    textfile_run run;
    collector_settings settings;
    settings.textfile_directory = folder;
    // The sink is a plain function with a context pointer, so the lambda cannot capture anything
    // and gets the log through `context`. The pointer goes to a local, so the sink must not be
    // used after this function returns.
    const log_sink log{&run.log, [](void *context, log_level, std::string_view message) {
                           static_cast<std::vector<std::string> *>(context)->emplace_back(message);
                       }};
    // The collector needs a family source in its context, but its data comes from the folder
    // alone, so this one has nothing to give for any family.
    struct no_families final : family_source {
        const corvane_ext *read(corvane_ext_family) override { return nullptr; }
    } families;
    exposition_writer out(run.text, format);
    scrape_context context{out, families, settings, log};
    // Success is expected for every caller, those with a missing folder or a bad file included:
    // such errors go to the log and to corvane_textfile_scrape_error, not to the result.
    EXPECT_TRUE(collect_textfile(context));
    // The writer drops a sample that does not fit its family and only counts it, so without this
    // check a lost sample could go unnoticed.
    EXPECT_EQ(out.faults(), 0U);
    return run;
}

void set_mtime(const std::string &path, time_t when) {
    // The two entries are the access and the modification time. With the nanoseconds at 0 the
    // exported value is a whole number that can be compared as text.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(textfile, merges_every_prom_file_with_its_mtime) {
    const corvane::test::fixture_tree dir;
    // b.prom is written first and alone has the HELP line. The merged family must still start with
    // the sample of a.prom, under the HELP that came from the second file.
    dir.write("b.prom", "# HELP jobs_total Jobs.\n# TYPE jobs_total counter\njobs_total{queue=\"b\"} 2\n");
    dir.write("a.prom", "# TYPE jobs_total counter\njobs_total{queue=\"a\"} 1\nbackup_age_seconds 86400\n");
    dir.write("notes.txt", "not read\n");
    // This has the right ending but starts with a dot. Its text would not parse either, so reading
    // it would show in the log and in the error gauge.
    dir.write(".hidden.prom", "not read 1\n");
    // The times are set after all writing, since a write would replace them with the current time.
    set_mtime(dir.path("a.prom"), 1700000000);
    set_mtime(dir.path("b.prom"), 1700000100);
    const textfile_run run = collect(dir.root());
    EXPECT_TRUE(run.log.empty());
    // Files in name order; a family given by two files is one, with the
    // HELP and TYPE the files gave.
    EXPECT_EQ(run.text,
              "# HELP jobs_total Jobs.\n"
              "# TYPE jobs_total counter\n"
              "jobs_total{queue=\"a\"} 1\n"
              "jobs_total{queue=\"b\"} 2\n"
              "# HELP backup_age_seconds Metric read from " + dir.root() + "/a.prom\n"
              "# TYPE backup_age_seconds untyped\n"
              "backup_age_seconds 86400\n"
              "# HELP corvane_textfile_mtime_seconds Modification time of each *.prom file of the textfile "
              "directory that was read, in seconds since the epoch.\n"
              "# TYPE corvane_textfile_mtime_seconds gauge\n"
              "corvane_textfile_mtime_seconds{file=\"" + dir.root() + "/a.prom\"} 1700000000\n"
              "corvane_textfile_mtime_seconds{file=\"" + dir.root() + "/b.prom\"} 1700000100\n"
              "# HELP corvane_textfile_scrape_error 1 when a file of the textfile directory could not be "
              "read or parsed, else 0.\n"
              "# TYPE corvane_textfile_scrape_error gauge\n"
              "corvane_textfile_scrape_error 0\n");
}

TEST(textfile, a_bad_file_is_left_out_whole_and_logged) {
    struct bad_file {
        const char *name;
        std::string text;
        const char *logged;
    };
    // All these names sort after a.prom, so its family `kept` is already known when the bad file
    // is read. The last two rows parse well on their own and are refused only for what they add to
    // it: the same series again, or another type.
    const bad_file cases[] = {
        {"broken.prom", "good 1\nbad line\n", "broken.prom: line 2: expected a float"},
        {"clash.prom", "corvane_load1 7\n", "family corvane_load1 is a collector's"},
        {"twice.prom", "kept{a=\"1\"} 2\n", "series kept given twice"},
        {"retyped.prom", "# TYPE kept gauge\nkept{a=\"2\"} 2\n", "family kept is a gauge here, a untyped in a.prom"},
    };
    for (const bad_file &c : cases) {
        const corvane::test::fixture_tree dir;
        dir.write("a.prom", "kept{a=\"1\"} 1\n");
        dir.write(c.name, c.text);
        const textfile_run run = collect(dir.root());
        // The count is asserted first because the next line reads log[0]; it also shows that one
        // bad file gives one message.
        ASSERT_EQ(run.log.size(), 1U) << c.name;
        EXPECT_NE(run.log[0].find(c.logged), std::string::npos) << run.log[0];
        EXPECT_NE(run.text.find("kept{a=\"1\"} 1\n"), std::string::npos);
        EXPECT_EQ(run.text.find(" 2\n"), std::string::npos) << run.text; // nothing of the bad file
        // The label of the mtime series ends in the file's name, so this shows that a refused file
        // gets no modification time either.
        EXPECT_EQ(run.text.find(std::string("/") + c.name + "\"}"), std::string::npos);
        EXPECT_NE(run.text.find("corvane_textfile_scrape_error 1\n"), std::string::npos);
    }
}

TEST(textfile, a_missing_folder_or_unreadable_file_is_an_error_not_a_failed_scrape) {
    const textfile_run missing = collect("/nonexistent/textfile");
    ASSERT_EQ(missing.log.size(), 1U);
    EXPECT_NE(missing.log[0].find("/nonexistent/textfile"), std::string::npos);
    EXPECT_NE(missing.text.find("corvane_textfile_scrape_error 1\n"), std::string::npos);

    const corvane::test::fixture_tree dir;
    // The name ends in .prom, so it is picked up like a file and refused only for what it is.
    dir.mkdir("folder.prom");
    const textfile_run folder = collect(dir.root());
    ASSERT_EQ(folder.log.size(), 1U);
    EXPECT_NE(folder.log[0].find("folder.prom: not a regular file"), std::string::npos);

    // No folder set: nothing read, nothing wrong.
    const textfile_run none = collect("");
    // An empty directory setting means that the collector has nothing to do, unlike a folder that
    // is set but missing: the gauge is still written, with 0.
    EXPECT_TRUE(none.log.empty());
    EXPECT_NE(none.text.find("corvane_textfile_scrape_error 0\n"), std::string::npos);
}

TEST(textfile, openmetrics_gets_only_what_it_allows) {
    const corvane::test::fixture_tree dir;
    dir.write("a.prom", "# TYPE done_total counter\ndone_total 1\n# TYPE runs counter\nruns 2\nlevel 3\n");
    const textfile_run run = collect(dir.root(), corvane::tool::metrics_format::openmetrics);
    // OpenMetrics names a counter's family without the _total suffix while its sample keeps it, so
    // the header says `done` and the sample done_total.
    EXPECT_NE(run.text.find("# TYPE done counter\ndone_total 1\n"), std::string::npos) << run.text;
    // A counter without _total is not one in OpenMetrics.
    EXPECT_NE(run.text.find("# TYPE runs unknown\nruns 2\n"), std::string::npos) << run.text;
    // A family without a TYPE is untyped in the Prometheus format; OpenMetrics calls that type
    // unknown.
    EXPECT_NE(run.text.find("# TYPE level unknown\nlevel 3\n"), std::string::npos) << run.text;
}

} // namespace
