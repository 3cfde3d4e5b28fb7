// The open search's upstream sources through the real binary: whose per-user cache a call
// reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devhost/devhost_lib.h"
#include "fakes/upstream.h"
#include "support/e2e.h"

namespace {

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
    grafana_.respond("/api/search", 200,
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

}  // namespace
