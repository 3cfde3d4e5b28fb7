/*
 * Drives the Grafana dashboard client against a local fake HTTP server and checks both ends: what
 * the caller gets back and what the server received. The fixture starts the server and puts its
 * port into a config; client() reads that config when called, so a test changes it first. Fetches
 * are coroutines, so the tests block on host::syncWait before they look at recorded requests or
 * counters. The tests cover filtering and per-user caching, identity headers against basic auth,
 * the error texts, and the outcome label of the request counter.
 */
#include "plugin/grafana_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/upstream.h"
#include "host/metrics.h"

namespace plugin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class grafanaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // start() gives a value that tests true on failure, so the port is read only once the server
    // is up.
    ASSERT_FALSE(grafana.start());
    cfg.GrafanaPort = std::to_string(grafana.port());
  }

  // Each call builds a new client with nothing cached. The loops below rely on this: they ask for
  // alice every round, and a list kept from an earlier round would hide the next request.
  std::unique_ptr<grafanaClient> client() {
    auto http = newHTTPClient(cfg);
    EXPECT_TRUE(http.ok());
    return newGrafanaClient(cfg, *http);
  }

  // For "alice" this yields {"alice", "Name alice", "42", "Editor", "oidc"}, the values looked for
  // in the request headers below.
  static requestAuth user(std::string login) {
    return requestAuth{login, "Name " + login, "42", "Editor", "oidc"};
  }

  fakes::upstream grafana;
  devConfig cfg;
  host::context bg;
};

TEST_F(grafanaClientTest, DropsExcludedDashboardsAndCachesPerUser) {
  grafana.respond("/api/search", 200,
                  R"([{"uid":"a","title":"A"},{"uid":"tbst_ip_service"},{"uid":"TBST_IP_SERVICE"},)"
                  R"({"uid":"a","title":"A"}])");
  auto c = client();
  auto first = host::syncWait(c->fetchDashboards(bg, user("alice")));
  ASSERT_TRUE(first.ok()) << first.err().text();
  std::vector<std::string> uids;
  for (const auto& d : **first) uids.emplace_back(d.UID);
  // The exclusion is exact about letter case, and the survivors keep their order and their
  // duplicates: four entries come in, three go out.
  EXPECT_THAT(uids, ::testing::ElementsAre("a", "TBST_IP_SERVICE", "a"));

  auto again = host::syncWait(c->fetchDashboards(bg, user("alice")));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get());  // the cached list itself
  EXPECT_EQ(grafana.count("/api/search"), 1u);
  // bob has no entry yet, so his first fetch reaches the server even though alice's list is still
  // fresh.
  ASSERT_TRUE(host::syncWait(c->fetchDashboards(bg, user("bob"))).ok());
  EXPECT_EQ(grafana.count("/api/search"), 2u);

  auto reqs = grafana.requests();
  EXPECT_EQ(reqs[0].rawQuery, "type=dash-db");
  EXPECT_EQ(reqs[0].header("X-Gate-External-Id"), "alice");
  EXPECT_EQ(reqs[0].header("X-Gate-Display-Name"), "Name alice");
  EXPECT_EQ(reqs[0].header("X-Grafana-User-Id"), "42");
  EXPECT_EQ(reqs[0].header("X-Gate-Grafana-Role"), "Editor");
  EXPECT_EQ(reqs[0].header("X-Gate-Idp-Type"), "oidc");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
}

TEST_F(grafanaClientTest, DevModeSendsBasicAuthOnly) {
  cfg.DevMode = true;
  cfg.DevGrafanaUser = "dev";
  cfg.DevGrafanaPassword = "pw";
  // A JSON null body is read as an empty list, not as a parse error.
  grafana.respond("/api/search", 200, "null");
  // The temporary client lives until the end of the full expression, so it outlasts the wait for
  // its coroutine.
  auto got = host::syncWait(client()->fetchDashboards(bg, user("alice")));
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_TRUE((*got)->empty());
  auto r = grafana.requests().at(0);
  EXPECT_EQ(r.header("Authorization"), "Basic ZGV2OnB3");
  EXPECT_EQ(r.header("X-Gate-External-Id"), "");
  // Looks in the header map itself, to tell a header that was not sent from one sent empty.
  EXPECT_FALSE(r.headers.count("X-Gate-Display-Name"));
}

TEST_F(grafanaClientTest, FailuresAreReportedAndNotCached) {
  // Even 204, a success code in HTTP, is reported as a failure. Rows with status 200 fail later,
  // in the parser, and so carry no upstreamHTTPError.
  struct {
    int status;
    std::string body;
    std::string want;
    int upstreamStatus;  // 0: not an upstreamHTTPError
  } cases[] = {
      {401, "{}", "grafana API returned status 401", 401},
      {403, "", "grafana API returned status 403", 403},
      {204, "", "grafana API returned status 204", 204},
      {500, "[]", "grafana API returned status 500", 500},
      {200, "<html>",
       "failed to parse dashboard response: invalid character '<' looking for "
       "beginning of value",
       0},
      {200, R"({"uid":"a"})",
       "failed to parse dashboard response: json: cannot unmarshal object "
       "into Go value of type []plugin.JsonDashboard",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    grafana.respond("/api/search", c.status, c.body);
    auto gc = client();
    // The server keeps counting across rounds, so each round compares with its own starting value.
    size_t before = grafana.count("/api/search");
    auto got = host::syncWait(gc->fetchDashboards(bg, user("alice")));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().text(), c.want);
    const auto* up = got.err().as<upstreamHTTPError>();
    EXPECT_EQ(up ? up->status : 0, c.upstreamStatus);
    ASSERT_FALSE(host::syncWait(gc->fetchDashboards(bg, user("alice"))).ok());
    EXPECT_EQ(grafana.count("/api/search"), before + 2);  // errors are not cached
  }
}

TEST_F(grafanaClientTest, UnreachableAndUnbuildableRequests) {
  cfg.GrafanaPort = "1";  // nothing listens there
  auto refused = host::syncWait(client()->fetchDashboards(bg, user("alice")));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.err().text(), StartsWith("failed to fetch dashboards: "));
  EXPECT_THAT(refused.err().text(), HasSubstr("connection refused"));

  // This port already fails when the URL is parsed, so the text lacks the "failed to fetch
  // dashboards" prefix of a request that was tried.
  cfg.GrafanaPort = "abc";
  auto bad = host::syncWait(client()->fetchDashboards(bg, user("alice")));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.err().text(), StartsWith("parse \"http://127.0.0.1:abc/api/search"));
}

TEST_F(grafanaClientTest, CallsAreCountedByOutcome) {
  auto count = [](const std::string& outcome) {
    return host::metrics()
        .counter("lumeno_upstream_requests_total", "", {"upstream", "outcome"})
        .with({"grafana", outcome})
        .value();
  };
  // Copied because the loop overwrites cfg.GrafanaPort, while the rows need the real port.
  const std::string port = cfg.GrafanaPort;
  struct {
    const char* name;
    std::string port;
    // 0 means no reply is set up, because the request never reaches the fake server.
    int status;
    std::string outcome;
  } cases[] = {
      {"a list", port, 200, "200"},
      {"a refusal", port, 403, "403"},
      {"nothing listens", "1", 0, "error"},
      {"an address that does not parse is counted without answer", "abc", 0, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.GrafanaPort = c.port;
    if (c.status != 0) grafana.respond("/api/search", c.status, "[]");
    const double before = count(c.outcome);
    // The result is dropped on purpose: success and failure alike must add exactly one to their
    // own outcome.
    host::syncWait(client()->fetchDashboards(bg, user("alice")));
    EXPECT_EQ(count(c.outcome), before + 1);
  }
}

}  // namespace
}  // namespace plugin
