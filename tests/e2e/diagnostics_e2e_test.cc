// The upstream checks route "/v2/diagnostics" through the real binary: fake Grafana and
// analytics servers on loopback, InfluxDB real where it answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "devhost/devhost_lib.h"
#include "fakes/influxdb.h"
#include "fakes/upstream.h"
#include "support.h"
#include "support/e2e.h"

namespace {

using ::testing::HasSubstr;
using testsupport::errorBody;

// One entry of the answer.
struct check {
  std::string Name;
  std::string URL;
  bool OK = false;
  int64_t Status = -1;
  std::string Error;
  int64_t MS = -1;
};
struct answer {
  std::vector<check> Upstreams;
};

// The answer's entries; fails the test when the body is not the documented shape.
std::vector<check> checksOf(const devhost::resourceResult& r) {
  static const base::jsonRecordSpec<check> checkSpec(
      "t.check", {base::jsonString<&check::Name>("name"), base::jsonString<&check::URL>("url"),
                  base::jsonBool<&check::OK>("ok"), base::jsonInt64<&check::Status>("status"),
                  base::jsonString<&check::Error>("error"), base::jsonInt64<&check::MS>("ms")});
  static const base::jsonRecordSpec<answer> spec(
      "t.answer", {base::jsonRecords<&answer::Upstreams>("upstreams", checkSpec, "[]t.check")});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.count("Content-Type") ? r.headers.at("Content-Type").front() : "",
            "application/json");
  answer a;
  base::error err = base::unmarshalJSON(r.body, a, spec);
  EXPECT_FALSE(err) << err.text() << " in " << r.body;
  EXPECT_EQ(a.Upstreams.size(), 3u) << r.body;
  if (a.Upstreams.size() == 3) {
    EXPECT_EQ(a.Upstreams[0].Name, "grafana");
    EXPECT_EQ(a.Upstreams[1].Name, "lumeno");
    EXPECT_EQ(a.Upstreams[2].Name, "influxdb");
  }
  return a.Upstreams;
}

// A port that takes connections into its queue and never answers them.
class hungUpstream {
 public:
  hungUpstream() : l_(testsupport::listenOnLoopback(16)) {}
  ~hungUpstream() {
    if (l_.fd >= 0) ::close(l_.fd);
  }
  hungUpstream(const hungUpstream&) = delete;
  hungUpstream& operator=(const hungUpstream&) = delete;
  int port() const { return l_.port; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  testsupport::loopbackListener l_;
};

class diagnosticsE2E : public testsupport::pluginTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(grafana_.start());
    ASSERT_FALSE(lumeno_.start());
    grafana_.respond("/api/search", 200, R"([{"uid":"a","title":"A","type":"dash-db"}])");
    lumeno_.respond("/api/epg_fr/labels/services/", 200, R"({"data":[{"name":"web"}]})");
    lumeno_.respond("/influxdb/query", 200, R"({"results":[{"statement_id":0}]})");
    devSettings(lumeno_.baseURL(), grafana_.port());
    settings_.secureJSONData = {{"lumenoPassword", "lumeno-pw-1"},
                                {"devGrafanaPassword", "grafana-pw-2"}};
    pluginTest::SetUp();
  }

  // Dev mode: the analytics server at `lumenoURL`, InfluxDB under it, Grafana on `grafanaPort`.
  void devSettings(const std::string& lumenoURL, int grafanaPort) {
    settings_.jsonData = R"({"devMode":true,"lumenoURL":")" + lumenoURL +
                         R"(","lumenoUser":"lu","devGrafanaUser":"gu","grafanaPort":")" +
                         std::to_string(grafanaPort) + R"("})";
    ++settings_.lastUpdatedMS;
  }

  devhost::resourceResult diagnostics(const std::string& method = "GET") {
    return call(method, "v2/diagnostics");
  }

  // The plugin's whole stderr: it is stopped first, so every line is in.
  std::string allLogs() {
    EXPECT_EQ(plugin_->stop().code, 0);
    return plugin_->stderrText();
  }

  fakes::upstream grafana_;
  fakes::upstream lumeno_;
};

TEST_F(diagnosticsE2E, AdminGetsEveryUpstreamWithTheSearchesRequests) {
  if (!fakes::influxdb::available()) GTEST_SKIP() << "no InfluxDB at " << fakes::influxdb::binary;
  fakes::influxdb influx;
  ASSERT_FALSE(influx.start());
  // The analytics server passes /influxdb/* on to the real InfluxDB, as the demo's does.
  lumeno_.respondBy("/influxdb/query", [port = influx.port()](const std::string& rawQuery) {
    httplib::Client c("127.0.0.1", port);
    c.set_url_encode(false);
    auto r = c.Get("/query?" + rawQuery);
    return r ? std::pair{r->status, r->body} : std::pair{502, std::string("no answer")};
  });

  // Before the databases exist InfluxDB answers 200, and the statement's own error is told.
  auto checks = checksOf(diagnostics());
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_TRUE(checks[0].OK) << checks[0].Error;
  EXPECT_TRUE(checks[1].OK) << checks[1].Error;
  EXPECT_FALSE(checks[2].OK);
  EXPECT_EQ(checks[2].Status, 200);
  EXPECT_EQ(checks[2].Error, "query failed: database not found: flows");

  ASSERT_FALSE(influx.seed());
  checks = checksOf(diagnostics());
  ASSERT_EQ(checks.size(), 3u);
  const std::string urls[] = {grafana_.baseURL(), lumeno_.baseURL(),
                              lumeno_.baseURL() + "/influxdb"};
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i].Name);
    EXPECT_TRUE(checks[i].OK);
    EXPECT_EQ(checks[i].URL, urls[i]);
    EXPECT_EQ(checks[i].Status, 200);
    EXPECT_EQ(checks[i].Error, "");
    EXPECT_GE(checks[i].MS, 0);
    EXPECT_LT(checks[i].MS, 11000);
  }

  // One request each per call (no cache in between), with the dev-mode credentials.
  EXPECT_EQ(grafana_.count("/api/search"), 2u);
  EXPECT_EQ(lumeno_.count("/api/epg_fr/labels/services/"), 2u);
  EXPECT_EQ(lumeno_.count("/influxdb/query"), 2u);
  for (const auto& seen : grafana_.requests()) {
    EXPECT_EQ(seen.rawQuery, "limit=1&type=dash-db");
    EXPECT_EQ(seen.header("Authorization"), "Basic Z3U6Z3JhZmFuYS1wdy0y");  // gu:grafana-pw-2
  }
  for (const auto& seen : lumeno_.requests()) {
    EXPECT_EQ(seen.header("Authorization"), "Basic bHU6bHVtZW5vLXB3LTE=");  // lu:lumeno-pw-1
    if (seen.path == "/influxdb/query") {
      EXPECT_THAT(seen.rawQuery, HasSubstr("db=flows&q=SHOW+TAG+VALUES+FROM+"));
      EXPECT_THAT(seen.rawQuery, HasSubstr("+LIMIT+1"));
    }
  }
}

TEST_F(diagnosticsE2E, OnlyAnAdminGetsIt) {
  struct {
    const char* name;
    std::optional<std::string> login;
    std::string role;
  } cases[] = {
      {"viewer", "vera", "Viewer"},
      {"editor", "ed", "Editor"},
      {"no role", "nora", ""},
      {"lower-case admin", "al", "admin"},
      {"no user", std::nullopt, "Admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.userLogin = c.login;
    settings_.userRole = c.role;
    auto r = diagnostics();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, errorBody("diagnostics need the Admin role", "Forbidden"));
  }
  EXPECT_TRUE(grafana_.requests().empty());
  EXPECT_TRUE(lumeno_.requests().empty());

  settings_.userLogin = "admin";
  settings_.userRole = "Admin";
  auto post = diagnostics("POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, errorBody("method not allowed", "Method Not Allowed"));
}

TEST_F(diagnosticsE2E, HungUpstreamsEndWithinTheLimitSideBySide) {
  hungUpstream grafana;
  hungUpstream lumeno;
  ASSERT_GT(grafana.port(), 0);
  ASSERT_GT(lumeno.port(), 0);
  devSettings(lumeno.baseURL(), grafana.port());
  const auto start = std::chrono::steady_clock::now();
  auto checks = checksOf(diagnostics());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(checks.size(), 3u);
  const std::string requests[] = {
      grafana.baseURL() + "/api/search?limit=1&type=dash-db",
      lumeno.baseURL() + "/api/epg_fr/labels/services/",
      lumeno.baseURL() + "/influxdb/query?db=flows&q=SHOW+TAG+VALUES+FROM+",
  };
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i].Name);
    EXPECT_FALSE(checks[i].OK);
    EXPECT_EQ(checks[i].Status, 0);
    EXPECT_THAT(checks[i].Error, HasSubstr("request failed: Get \"" + requests[i]));
    EXPECT_THAT(checks[i].Error,
                HasSubstr("context deadline exceeded (Client.Timeout exceeded while awaiting "
                          "headers)"));
    EXPECT_LT(checks[i].MS, 11000);
  }
  // One after the other, the three would take 30 s.
  EXPECT_LT(took, std::chrono::seconds(25));
}

TEST_F(diagnosticsE2E, FailingUpstreamsAreNamedWithTheirErrors) {
  int stopped = 0;
  {
    fakes::upstream gone;
    ASSERT_FALSE(gone.start());
    stopped = gone.port();
  }
  devSettings(lumeno_.baseURL(), stopped);
  lumeno_.respond("/api/epg_fr/labels/services/", 503, "{}");
  lumeno_.respond("/influxdb/query", 200, "garbage");
  auto checks = checksOf(diagnostics());
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_FALSE(checks[0].OK);
  EXPECT_EQ(checks[0].URL, "http://127.0.0.1:" + std::to_string(stopped));
  EXPECT_EQ(checks[0].Status, 0);
  EXPECT_THAT(checks[0].Error, HasSubstr("request failed: Get \"http://127.0.0.1:" +
                                         std::to_string(stopped) + "/api/search?"));
  EXPECT_THAT(checks[0].Error, HasSubstr("connection refused"));
  EXPECT_FALSE(checks[1].OK);
  EXPECT_EQ(checks[1].Status, 503);
  EXPECT_EQ(checks[1].Error, "Lumeno API returned status 503");
  EXPECT_FALSE(checks[2].OK);
  EXPECT_EQ(checks[2].Status, 200);
  EXPECT_EQ(checks[2].Error,
            "failed to parse response: invalid character 'g' looking for beginning of value");

  // Grafana's refusal and a Grafana answer the searches cannot read.
  devSettings(lumeno_.baseURL(), grafana_.port());
  struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {401, "{}", "grafana API returned status 401"},
      {200, "{}",
       "failed to parse dashboard response: json: cannot unmarshal object into Go value of type "
       "[]plugin.JsonDashboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    grafana_.respond("/api/search", c.status, c.body);
    checks = checksOf(diagnostics());
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_FALSE(checks[0].OK);
    EXPECT_EQ(checks[0].Status, c.status);
    EXPECT_EQ(checks[0].Error, c.error);
  }
  const std::string logs = allLogs();
  EXPECT_THAT(logs, HasSubstr(R"("@message":"upstream check failed")"));
  EXPECT_THAT(logs, HasSubstr(R"("upstream":"lumeno","url":")" + lumeno_.baseURL() +
                              R"(","status":503,"error":"Lumeno API returned status 503","ms":)"));
}

TEST_F(diagnosticsE2E, NoSecretInTheAnswerOrTheLog) {
  const std::string secrets[] = {"lumeno-pw-1", "grafana-pw-2", "url-pw-3"};
  // A password in the address: the check goes to the same server, shown without it.
  std::string withUser = lumeno_.baseURL();
  withUser.insert(std::string("http://").size(), "lu:url-pw-3@");
  devSettings(withUser, testsupport::freeLoopbackPort());  // Grafana refuses: an error is logged
  auto r = diagnostics();
  auto checks = checksOf(r);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_FALSE(checks[0].OK);
  EXPECT_TRUE(checks[1].OK) << checks[1].Error;
  EXPECT_EQ(checks[1].URL, lumeno_.baseURL());
  EXPECT_EQ(checks[2].URL, lumeno_.baseURL() + "/influxdb");

  // An address that does not parse: its error names it, without the password.
  devSettings("http://lu:url-pw-3@[::1", grafana_.port());
  auto bad = diagnostics();
  checks = checksOf(bad);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[1].URL, "http://[::1");
  EXPECT_FALSE(checks[1].OK);
  EXPECT_EQ(checks[1].Status, 0);
  EXPECT_EQ(checks[1].Error,
            R"(parse "http://[::1/api/epg_fr/labels/services/": missing ']' in host)");
  EXPECT_THAT(checks[2].Error, HasSubstr("missing ']' in host"));

  const std::string logs = allLogs();
  EXPECT_THAT(logs, HasSubstr("upstream check failed"));
  for (const std::string& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_EQ(r.body.find(s), std::string::npos) << r.body;
    EXPECT_EQ(bad.body.find(s), std::string::npos) << bad.body;
    EXPECT_EQ(logs.find(s), std::string::npos) << logs;
  }
}

TEST_F(diagnosticsE2E, OutsideDevModeGrafanaGetsTheCallersIdentity) {
  settings_.jsonData = testsupport::grafanaPortSettings(grafana_.port());
  settings_.userLogin = "root";
  settings_.userName = "Ro Ot";
  settings_.userRole = "Admin";
  auto r = call("GET", "v2/diagnostics", "", {{"X-Grafana-User-Id", {"7"}}});
  auto checks = checksOf(r);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_TRUE(checks[0].OK) << checks[0].Error;
  // The analytics server and InfluxDB are at their fixed addresses, whatever answers there.
  EXPECT_EQ(checks[1].URL, "http://127.0.0.1:8080");
  EXPECT_EQ(checks[2].URL, "http://127.0.0.1:8086");
  ASSERT_EQ(grafana_.requests().size(), 1u);
  const auto seen = grafana_.requests().front();
  EXPECT_EQ(seen.header("X-Gate-External-Id"), "root");
  EXPECT_EQ(seen.header("X-Gate-Display-Name"), "Ro Ot");
  EXPECT_EQ(seen.header("X-Grafana-User-Id"), "7");
  EXPECT_EQ(seen.header("X-Gate-Grafana-Role"), "Admin");
  EXPECT_EQ(seen.header("Authorization"), "");
}

}  // namespace
