// The open search's upstream sources through the real binary: whose per-user cache a call
// reads, what a broken analytics answer costs in log lines, and the protocol pairs of the
// analytics server and a real InfluxDB side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devhost/devhost_lib.h"
#include "fakes/influxdb.h"
#include "fakes/upstream.h"
#include "support/e2e.h"

namespace {

using ::testing::HasSubstr;

// The plugin's stderr lines whose "@message" is `message`.
std::vector<std::string> linesWithMessage(const std::string& logs, const std::string& message) {
  const std::string needle = R"("@message":")" + message + '"';
  std::vector<std::string> out;
  for (std::size_t start = 0; start < logs.size();) {
    std::size_t end = logs.find('\n', start);
    if (end == std::string::npos) end = logs.size();
    std::string line = logs.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// The "url" values of an open-search answer, in order.
std::vector<std::string> urls(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t p = 0; (p = body.find("\"url\":\"", p)) != std::string::npos;) {
    p += 7;
    out.push_back(body.substr(p, body.find('"', p) - p));
  }
  return out;
}

class labelSourcesE2E : public testsupport::pluginTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(grafana_.start());
    ASSERT_FALSE(lumeno_.start());
    grafana_.respond(
        "/api/search", 200,
        R"([{"uid":"mine","title":"Private board","url":"/d/mine","type":"dash-db"}])");
    for (const char* path : {"/api/epg_fr/labels/services/", "/api/epg_fr/labels/locations/",
                             "/api/epg_fr/monitoring_points/", "/api/epg_fr/known_tcp_protocols/",
                             "/api/epg_fr/known_udp_protocols/"}) {
      lumeno_.respond(path, 200, R"({"data":[]})");
    }
    lumeno_.respond("/influxdb/query", 200, R"({"results":[{"statement_id":0}]})");
    settings_.jsonData = devSettings();
    pluginTest::SetUp();
  }

  // Dev mode: the analytics server and InfluxDB both live under lumenoURL.
  std::string devSettings() const {
    return R"({"devMode":true,"lumenoURL":")" + lumeno_.baseURL() + R"(","grafanaPort":")" +
           std::to_string(grafana_.port()) + R"("})";
  }

  devhost::resourceResult openSearch(const std::string& body) {
    return call("POST", "v2/open-search", "", {}, body);
  }

  fakes::upstream grafana_;
  fakes::upstream lumeno_;
};

TEST_F(labelSourcesE2E, ACallWithoutALoginNeverReadsTheCacheOfTheUserDev) {
  // Normal mode: each user's dashboards are fetched with that user's identity and cached for
  // that user alone.
  settings_.jsonData = testsupport::grafanaPortSettings(grafana_.port());
  const std::string titles = R"({"text":"private","types":{"list":["title"]}})";
  struct {
    const char* name;
    std::optional<std::string> login;
    std::size_t grafanaCalls;  // after this step
    std::string identity;      // X-Gate-External-Id of the last Grafana request
  } steps[] = {
      {"the user _dev", "_dev", 1, "_dev"},
      {"no user: asks Grafana without an identity", std::nullopt, 2, ""},
      {"the user _dev again: its own cache", "_dev", 2, ""},
      {"no user again: its own cache", std::nullopt, 2, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    settings_.userLogin = step.login;
    auto r = openSearch(titles);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(urls(r.body), std::vector<std::string>{"/d/mine"});
    std::vector<fakes::recordedRequest> seen = grafana_.requests();
    ASSERT_EQ(seen.size(), step.grafanaCalls);
    EXPECT_EQ(seen.back().header("X-Gate-External-Id"), step.identity);
  }
}

TEST_F(labelSourcesE2E, AnAnswerOfManyBrokenElementsLogsTenAndACount) {
  std::string broken = R"({"data":[)";
  for (int i = 0; i < 5000; ++i) broken += i == 0 ? R"({"id":0})" : R"(,{"id":0})";
  broken += R"(,{"name":"web"}]})";
  lumeno_.respond("/api/epg_fr/labels/services/", 200, broken);
  auto r = openSearch(R"({"text":"web","types":{"list":["service"]}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("var-service=web"));
  // A second answer of the same kind has a budget of its own.
  lumeno_.respond("/api/epg_fr/labels/locations/", 200, broken);
  EXPECT_EQ(openSearch(R"({"text":"web","types":{"list":["location"]}})").status, 200);
  ASSERT_EQ(plugin_->stop().code, 0);  // its stderr is then read to the end
  const std::string logs = plugin_->stderrText();

  std::vector<std::string> each = linesWithMessage(logs, "Missing field in Lumeno API response");
  ASSERT_EQ(each.size(), 20u);
  EXPECT_THAT(each[0], HasSubstr(R"("index":0,"field":"name")"));
  EXPECT_THAT(each[9], HasSubstr(R"("index":9,"field":"name")"));
  std::vector<std::string> counts =
      linesWithMessage(logs, "Missing field in more elements of Lumeno API response");
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_THAT(counts[0], HasSubstr(R"("@level":"warn")"));
  EXPECT_THAT(counts[0],
              HasSubstr(R"("path":"/api/epg_fr/labels/services/","field":"name","skipped":4990)"));
  EXPECT_THAT(counts[1],
              HasSubstr(R"("path":"/api/epg_fr/labels/locations/","field":"name","skipped":4990)"));
}

TEST_F(labelSourcesE2E, PairsThatDifferOnlyWhereTheUnitSeparatorSitsStayTwo) {
  if (!fakes::influxdb::available()) {
    GTEST_SKIP() << fakes::influxdb::binary << " is not installed (scripts/install-deps)";
  }
  fakes::influxdb influx;
  ASSERT_FALSE(influx.start());
  // Port "b" seen with the transport "UDP\x1fa"; the analytics server knows the UDP protocol
  // "a\x1fb". Joined with U+001F between them, both pairs would read "UDP\x1fa\x1fb".
  ASSERT_FALSE(
      influx.write("flows",
                   "flows_summary_application_port,application_port=b,ip_protocol_name=UDP\x1f"
                   "a bytes=1i\n"));
  lumeno_.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[{"protocol":"a\u001fb"}]})");
  const int influxPort = influx.port();
  lumeno_.respondBy("/influxdb/query", [influxPort](const std::string& rawQuery) {
    httplib::Client c("127.0.0.1", influxPort);
    c.set_url_encode(false);
    auto r = c.Get("/query?" + rawQuery);
    if (!r) return std::pair<int, std::string>{502, ""};
    return std::pair<int, std::string>{r->status, r->body};
  });

  auto r = openSearch(R"({"text":"b","types":{"list":["protocol"]}})");
  EXPECT_EQ(r.status, 200);
  const std::string details =
      "/graph-engine/a/ostrand-lumenodeck-app/all-protocols/protocol/drilldown?";
  EXPECT_EQ(urls(r.body),
            (std::vector<std::string>{details + "var-transport=UDP\\u0026var-protocol=a%1Fb",
                                      details + "var-transport=UDP%1Fa\\u0026var-protocol=b"}))
      << r.body;
}

}  // namespace
