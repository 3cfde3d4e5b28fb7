/*
 * Checks a metrics registry through its public calls and the text it renders. Counter and
 * histogram families are registered on a fresh registry, series are picked by label values and
 * changed, and the rendered text is compared with the expected exposition format. One test
 * compares series found through the per-thread lookup with those the family itself returns. The
 * last test renders the process-wide registry instead and parses single values back out of its
 * text.
 */
#include "host/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <thread>

namespace host {
namespace {

// The value of an unlabelled sample line "name value", or -1 when absent.
double sample(const std::string& text, const std::string& name) {
  // The space added to the name makes the match exact: "process_threads" does not match a longer
  // name that starts the same, and "# HELP" lines fail because the match must begin at position 0.
  // Every value checked with this is non-negative, so -1 fails the lower bound for an absent
  // sample.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

TEST(metrics, RememberedSeriesAreTheFamilysOwn) {
  // Kept until the process ends, like the process registry: threads may remember its series.
  static metricsRegistry* reg = newMetricsRegistry().release();
  auto& calls = reg->counter("test_remembered_total", "Calls.", {"route", "status"});
  // Has the same label names and gets the same label values as the first counter, so a lookup
  // keyed on values alone would return a series of the wrong family.
  auto& other = reg->counter("test_other_total", "Other calls.", {"route", "status"});
  auto& times = reg->histogram("test_remembered_seconds", "Times.", {"route", "status"});
  // More label pairs than a thread remembers, visited twice: evicted ones are looked up again.
  for (int i = 0; i < 400; ++i) {
    std::string route = "/r" + std::to_string(i % 200);
    std::string code = std::to_string(200 + i % 3);
    SCOPED_TRACE(route + " " + code);
    EXPECT_EQ(&rememberedSeries(calls, route, code), &calls.with({route, code}));
    EXPECT_EQ(&rememberedSeries(other, route, code), &other.with({route, code}));
    EXPECT_EQ(&rememberedSeries(times, route, code), &times.with({route, code}));
  }
  // The two values are told apart however they split.
  EXPECT_NE(&rememberedSeries(calls, "ab", "c"), &rememberedSeries(calls, "a", "bc"));

  // Two increments here and one on another thread must reach a single series, giving 3. The join
  // makes the third increment visible before the value is read.
  rememberedSeries(calls, "/a", "200").inc();
  rememberedSeries(calls, "/a", "200").inc();
  std::thread otherThread([&] { rememberedSeries(calls, "/a", "200").inc(); });
  otherThread.join();
  EXPECT_EQ(calls.with({"/a", "200"}).value(), 3);
}

TEST(metrics, RendersCounterAndHistogramInTextFormat) {
  auto reg = newMetricsRegistry();
  // The backslash and the newline must come out escaped in the help text; the label value below
  // adds a quote, which is escaped too.
  auto& calls = reg->counter("test_requests_total", "Upstream requests \\ by status.\nPer host.",
                             {"upstream", "status"});
  calls.with({"grafana", "200"}).inc();
  calls.with({"grafana", "200"}).inc(2);
  calls.with({"in\"flux\\\n", "500"}).inc();
  calls.with({"analytics", "200"}).inc(1234567);
  // Registering again hands back the same family and series.
  EXPECT_EQ(&reg->counter("test_requests_total", "other", {"upstream", "status"}), &calls);
  EXPECT_EQ(&calls.with({"grafana", "200"}), &calls.with({"grafana", "200"}));

  // Of 0.25, 0.5 and 3, none is within 0.1, two are within 0.5 and within 1, and all three are
  // within +Inf, because each bucket also counts the smaller ones. The sum is 3.75.
  auto& dur = reg->histogram("test_duration_seconds", "Durations.", {"upstream"}, {0.1, 0.5, 1});
  auto& g = dur.with({"grafana"});
  g.observe(0.25);
  g.observe(0.5);  // a bucket's bound is inclusive
  g.observe(3);
  reg->histogram("test_unused_seconds", "Never observed.", {});

  std::string text = reg->render();
  // The comparison runs from the first test family to the end of the text. It therefore also fixes
  // the order, by family name and then by label values rather than by registration, and shows that
  // the family without series prints nothing, not even its header.
  size_t at = text.find("# HELP test_");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at),
            "# HELP test_duration_seconds Durations.\n"
            "# TYPE test_duration_seconds histogram\n"
            "test_duration_seconds_bucket{upstream=\"grafana\",le=\"0.1\"} 0\n"
            "test_duration_seconds_bucket{upstream=\"grafana\",le=\"0.5\"} 2\n"
            "test_duration_seconds_bucket{upstream=\"grafana\",le=\"1\"} 2\n"
            "test_duration_seconds_bucket{upstream=\"grafana\",le=\"+Inf\"} 3\n"
            "test_duration_seconds_sum{upstream=\"grafana\"} 3.75\n"
            "test_duration_seconds_count{upstream=\"grafana\"} 3\n"
            "# HELP test_requests_total Upstream requests \\\\ by status.\\nPer host.\n"
            "# TYPE test_requests_total counter\n"
            "test_requests_total{upstream=\"analytics\",status=\"200\"} 1.234567e+06\n"
            "test_requests_total{upstream=\"grafana\",status=\"200\"} 3\n"
            "test_requests_total{upstream=\"in\\\"flux\\\\\\n\",status=\"500\"} 1\n");
}

TEST(metrics, DefaultBucketsAndUnlabelledSeries) {
  auto reg = newMetricsRegistry();
  // With no bounds given the default ones apply: 0.003 falls under 0.005 and so counts in every
  // larger bucket up to 10 and +Inf. Without labels, the sum and count lines carry no braces.
  reg->histogram("t_seconds", "T.", {}).with({}).observe(0.003);
  std::string text = reg->render();
  EXPECT_THAT(text, ::testing::HasSubstr("t_seconds_bucket{le=\"0.005\"} 1\n"
                                         "t_seconds_bucket{le=\"0.01\"} 1\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("t_seconds_bucket{le=\"10\"} 1\n"
                                         "t_seconds_bucket{le=\"+Inf\"} 1\n"
                                         "t_seconds_sum 0.003\n"
                                         "t_seconds_count 1\n"));
}

TEST(metrics, ProcessMetricsFromProc) {
  std::string text = metrics().render();
  EXPECT_THAT(text, ::testing::HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_GE(sample(text, "process_cpu_seconds_total"), 0);
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(sample(text, "process_open_fds"), 3);
  EXPECT_GE(sample(text, "process_threads"), 1);
  double start = sample(text, "process_start_time_seconds");
  // The start time must be seconds since the Unix epoch. One second of slack allows for the
  // whole-second clock, and the one-day lower bound rejects a time counted from boot as well as
  // the -1 of a missing sample.
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600);
}

}  // namespace
}  // namespace host
