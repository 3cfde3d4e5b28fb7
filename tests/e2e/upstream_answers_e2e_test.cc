// Answers of Grafana and the analytics server that a careless header step misreads, through the
// real binary: a redirect without a Location, a 101 nobody asked for, a redirect to a file. Each
// must come out with the status that was answered, or with Go's words for a redirect it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "devhost/devhost_lib.h"
#include "fakes/raw_upstream.h"
#include "support/e2e.h"

namespace {

using ::testing::HasSubstr;
using testsupport::errorBody;

std::string ok200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct oddAnswer {
  const char* name;
  std::string raw;
  bool hold;            // the connection stays open after the answer
  std::string outcome;  // the metrics outcome and the status named in the error
  std::string detail;   // the error after "Get ...: " when the exchange fails, else ""
};

const oddAnswer oddAnswers[] = {
    {"302 with an empty Location",
     "HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]", false,
     "302", ""},
    {"101 nobody asked for",
     "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", true,
     "101", ""},
    {"redirect to a file", "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n", false,
     "error", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
};

class upstreamAnswersE2E : public testsupport::pluginTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(grafana_.start());
    ASSERT_FALSE(lumeno_.start());
    grafana_.respond("/api/search", ok200("[]"));
    lumeno_.respond("/api/epg_fr/labels/services/", ok200(R"({"data":[]})"));
    lumeno_.respond("/influxdb/query", ok200(R"({"results":[{"statement_id":0}]})"));
    settings_.jsonData = R"({"devMode":true,"lumenoURL":")" + lumeno_.baseURL() +
                         R"(","grafanaPort":")" + std::to_string(grafana_.port()) + R"("})";
    pluginTest::SetUp();
  }

  // A call on a new instance (empty caches).
  devhost::resourceResult search(const std::string& body) {
    ++settings_.lastUpdatedMS;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call("POST", "v2/open-search", "", {}, body);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "no waiting";
    return r;
  }

  // The count of requests to `upstream` with `outcome` in the plugin's metrics; -1 for none.
  double outcomes(const std::string& upstream, const std::string& outcome) {
    auto m = plugin_->collectMetrics();
    EXPECT_TRUE(m.ok()) << m.err().text();
    const std::string series = R"(lumeno_upstream_requests_total{upstream=")" + upstream +
                               R"(",outcome=")" + outcome + "\"} ";
    const size_t at = m.ok() ? m->find(series) : std::string::npos;
    return at == std::string::npos ? -1 : std::stod(m->substr(at + series.size()));
  }

  // The plugin's log once it holds `text`, or all of it after a second.
  std::string logsWith(const std::string& text) {
    std::string logs = plugin_->stderrText();
    for (int i = 0; i < 50 && logs.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      logs = plugin_->stderrText();
    }
    return logs;
  }

  fakes::rawUpstream grafana_;
  fakes::rawUpstream lumeno_;
};

TEST_F(upstreamAnswersE2E, GrafanaAnswersKeepTheirStatus) {
  for (const oddAnswer& c : oddAnswers) {
    SCOPED_TRACE(c.name);
    grafana_.respond("/api/search", c.raw, c.hold);
    auto r = search(R"({"text":""})");
    EXPECT_EQ(r.status, 500);
    const std::string cause = c.detail.empty() ? "grafana API returned status " + c.outcome
                                               : "failed to fetch dashboards: " + c.detail;
    EXPECT_EQ(r.body, errorBody("search failed: failed to fetch dashboards: " + cause,
                                "Internal Server Error"));
    EXPECT_EQ(outcomes("grafana", c.outcome), 1);
  }
}

TEST_F(upstreamAnswersE2E, AnalyticsAnswersKeepTheirStatus) {
  for (const oddAnswer& c : oddAnswers) {
    SCOPED_TRACE(c.name);
    lumeno_.respond("/api/epg_fr/labels/services/", c.raw, c.hold);
    auto r = search(R"({"text":"web","types":{"list":["service"]}})");
    EXPECT_EQ(r.status, 200) << r.body;  // a failed label source only reduces the results
    const std::string cause = c.detail.empty() ? "Lumeno API returned status " + c.outcome
                                               : "request failed: " + c.detail;
    // As the JSON log line holds it.
    std::string quoted;
    for (char ch : cause) {
      if (ch == '"') quoted += '\\';
      quoted += ch;
    }
    EXPECT_THAT(logsWith(quoted), HasSubstr(R"("error":")" + quoted + "\""));
    EXPECT_EQ(outcomes("lumeno", c.outcome), 1);
  }
}

}  // namespace
