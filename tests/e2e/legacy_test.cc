// The older query-string routes through the real binary, with a fake Grafana at the fixed
// address 127.0.0.1:3000 (these tests hold the "port3000" lock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "devhost/devhost_lib.h"
#include "fakes/legacy_grafana.h"
#include "support/e2e.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends GET queries to "search" and "open-search" and checks both ends: the request the fake
// Grafana recorded and the answer the caller gets. The fake starts before the plugin fixture is
// set up, and each test then sets its reply with respond(). Many answers are compared as exact
// bytes, so field order, JSON escapes and the final newline are part of what is fixed here. P is
// the path prefix that the plugin's own scene links carry in those answers.
const std::string P = "/graph-engine/a/ostrand-lumenodeck-app";

class legacyE2E : public testsupport::pluginTest {
 protected:
  // The fake has to be listening before the base fixture is set up. A failed ASSERT returns from
  // SetUp at once, so the base setup is then skipped.
  void SetUp() override {
    base::error err = grafana_.start();
    ASSERT_FALSE(err) << err.text();
    pluginTest::SetUp();
  }

  // Uses find because r is const and operator[] would insert. A missing header and one with an
  // empty value list both give an empty string.
  static std::string header(const devhost::resourceResult& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() || it->second.empty() ? "" : it->second.front();
  }

  fakes::legacyGrafana grafana_;
};

TEST_F(legacyE2E, GrafanaGetsTheCallersQueryHeadersAndIdentity) {
  struct Case {
    std::string path;
    std::string raw;
    std::string sent;
  };
  // The caller's query is kept and extended. A service adds one tag, `tcp.http` adds a transport
  // and a protocol tag, a title is repeated as query, and a query or starred filter goes through
  // unchanged.
  const Case cases[] = {
      {"search", "service=web", "service=web&tag=search-service"},
      {"search", "protocol=tcp.http", "protocol=tcp.http&tag=search-transport&tag=search-protocol"},
      {"search", "title=net", "title=net&query=net"},
      {"search", "query=net", "query=net"},
      {"search", "starred=true", "starred=true"},
      {"open-search", "ip=10.1.2.3", "ip=10.1.2.3&tag=search-ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.raw);
    // The fake keeps its requests across the cases, so the check is for exactly one more than
    // before.
    const size_t before = grafana_.requests().size();
    auto r = call("GET", c.path, c.raw,
                  {{"Cookie", {"grafana_session=s1"}},
                   {"Content-Length", {"77"}},
                   {"X-Gate-Idp-Type", {"ldap"}}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto reqs = grafana_.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    EXPECT_EQ(got.path, "/api/search");
    EXPECT_EQ(got.rawQuery, c.sent);
    EXPECT_EQ(got.header("Cookie"), "grafana_session=s1");
    // The caller's length does not describe the request sent to Grafana, so forwarding 77 would be
    // wrong; the cookie and the identity provider type, in contrast, must pass through.
    EXPECT_NE(got.header("Content-Length"), "77");
    EXPECT_EQ(got.header("Accept-Encoding"), "identity");
    EXPECT_EQ(got.header("X-Gate-External-Id"), "admin");
    EXPECT_EQ(got.header("X-Gate-Display-Name"), "Admin");
    EXPECT_EQ(got.header("X-Gate-Grafana-Role"), "Admin");
    EXPECT_EQ(got.header("X-Gate-Idp-Type"), "ldap");
    EXPECT_EQ(got.header("Authorization"), "");
  }
}

TEST_F(legacyE2E, WorkedResults) {
  // The first dashboard has isStarred as the string "t", which must come out as true. The second
  // lacks the service tag and so must be missing from the first answer.
  grafana_.respond(200, R"([
    {"id":1,"uid":"abc","title":"Net","url":"/d/abc/net","type":"dash-db",
     "tags":["search-service"],"isStarred":"t"},
    {"id":2,"uid":"pro","title":"Proto","url":"/d/pro/p","type":"dash-db",
     "tags":["search-transport","search-protocol"]}])");
  auto r = call("GET", "search", "service=web");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.headers["Content-Type"], ElementsAre("application/json"));
  // The scene entry comes first, with an empty uid and no id, followed by dashboard "abc", whose
  // link has gained `?var-service=web`. Both carry the parameter that matched.
  EXPECT_EQ(r.body,
            R"([{"uid":"","title":"Service Details","url":")" + P +
                R"(/all-services/service/drilldown?var-service=web","type":"scene-db",)"
                R"("tags":["search-service"],"isStarred":false,"queryParamKey":"service",)"
                R"("queryParamValue":"web","parentTitle":"All Services","parentUrl":")" +
                P +
                R"(/all-services","description":"Browse service details"},)"
                R"({"uid":"abc","title":"Net","url":"/d/abc/net?var-service=web","type":"dash-db",)"
                R"("tags":["search-service"],"isStarred":true,"queryParamKey":"service",)"
                R"("queryParamValue":"web","id":1}])"
                "\n");

  r = call("GET", "search", "protocol=tcp.dns");
  EXPECT_THAT(r.body, HasSubstr(R"(drilldown?var-transport=tcp\u0026var-protocol=dns")"));
  EXPECT_THAT(r.body, HasSubstr(R"("url":"/d/pro/p?var-transport=tcp\u0026var-protocol=dns")"));

  // The space is decoded from %20, written as a plus in the link and left as a plain space in
  // queryParamValue.
  r = call("GET", "search", "location=New%20York");
  EXPECT_THAT(r.body, HasSubstr(R"(var-location=New+York","type":"scene-db")"));
  EXPECT_THAT(r.body, HasSubstr(R"("queryParamValue":"New York")"));

  // LOC finds "All Locations", so titles match on a part and without regard to case, while the
  // value is returned as typed.
  r = call("GET", "open-search", "title=LOC");
  EXPECT_THAT(r.body, StartsWith(R"([{"uid":"","title":"All Locations",)"));
  EXPECT_THAT(r.body, HasSubstr(R"("queryParamKey":"title","queryParamValue":"LOC")"));
}

TEST_F(legacyE2E, NullVersusEmptyArrayAndFavourites) {
  grafana_.respond(200, "[]");
  // A query with no known parameter answers null, while a known parameter that finds nothing
  // answers an empty array. Callers can tell the two apart, so they must not be merged.
  EXPECT_EQ(call("GET", "search", "foo=1").body, "null\n");
  EXPECT_EQ(call("GET", "open-search", "foo=1").body, "null\n");
  EXPECT_EQ(call("GET", "open-search", "protocol=dns").body, "[]\n");
  EXPECT_EQ(call("GET", "search", "starred=true").body, "[]\n");
  EXPECT_THAT(call("GET", "search", "").body, StartsWith(R"([{"uid":"","title":"All Services")"));

  grafana_.respond(200, R"([{"uid":"s","title":"S","url":"/d/s","type":"dash-db",
                             "tags":["search-service"],"isStarred":true}])");
  // With the starred filter the answer holds the starred dashboard alone, without the scene entry
  // that a service query otherwise puts first.
  EXPECT_EQ(call("GET", "open-search", "service=web&starred=true").body,
            R"([{"uid":"s","title":"S","url":"/d/s?var-service=web","type":"dash-db",)"
            R"("tags":["search-service"],"isStarred":true,"queryParamKey":"service",)"
            R"("queryParamValue":"web"}])"
            "\n");
}

TEST_F(legacyE2E, GrafanaFailureIsPlainText500) {
  grafana_.respond(401, R"({"message":"Unauthorized"})");
  // Grafana's 401 becomes a 500 on both routes. The upstream status survives in the text, and its
  // JSON message is not passed on.
  for (const char* path : {"search", "open-search"}) {
    auto r = call("GET", path, "service=web");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to search: grafana API returned status 401\n");
    EXPECT_THAT(r.headers["Content-Type"], ElementsAre("text/plain; charset=utf-8"));
    EXPECT_THAT(r.headers["X-Content-Type-Options"], ElementsAre("nosniff"));
  }
}

TEST_F(legacyE2E, ManyCallerHeadersReachEveryGrafanaRequest) {
  // All seven typed keys: seven Grafana requests, each carrying the caller's headers.
  const std::string query =
      "title=a&ip=10.1.2.3&service=web&location=lab&monitoring_point=mp&protocol=tcp.http&"
      "conversation=c";
  constexpr int many = 3000;
  std::map<std::string, std::vector<std::string>> headers;
  for (int i = 0; i < many; ++i) headers["X-Many-" + std::to_string(i)] = {"v" + std::to_string(i)};
  headers["X-Multi"] = {"a", "b"};
  headers["X-Gate-External-Id"] = {"mallory"};  // set by the plugin: not replaced
  headers["Accept-Encoding"] = {"gzip"};        // the same
  headers["Connection"] = {"close"};
  headers["Proxy-Authorization"] = {"Basic eA=="};
  auto r = call("GET", "open-search", query, headers);
  EXPECT_EQ(r.status, 200) << r.body;
  auto reqs = grafana_.requests();
  ASSERT_EQ(reqs.size(), 7u);
  for (const auto& got : reqs) {
    SCOPED_TRACE(got.rawQuery);
    int forwarded = 0;
    for (const auto& [name, values] : got.headers) {
      if (!name.starts_with("X-Many-")) continue;
      ++forwarded;
      EXPECT_THAT(values, ElementsAre("v" + name.substr(7))) << name;
    }
    EXPECT_EQ(forwarded, many);
    EXPECT_THAT(got.headers.at("X-Multi"), ElementsAre("a", "b"));
    EXPECT_THAT(got.headers.at("X-Gate-External-Id"), ElementsAre("admin"));
    EXPECT_THAT(got.headers.at("Accept-Encoding"), ElementsAre("identity"));
    EXPECT_EQ(got.header("Proxy-Authorization"), "");
    EXPECT_NE(got.header("Connection"), "close");
  }
}

TEST_F(legacyE2E, ACallerWithoutALoginCannotNameItsOwnIdentity) {
  // Grafana's user has no login: the identity headers go out empty, whatever the call carries.
  settings_.userLogin = "";
  settings_.userName = "";
  settings_.userRole = "";
  auto r = call("GET", "open-search", "service=web",
                {{"X-Gate-External-Id", {"admin"}},
                 {"x-gate-display-name", {"Admin"}},
                 {"X-Gate-Grafana-Role", {"Admin"}},
                 {"X-Gate-Idp-Type", {"oidc"}}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto reqs = grafana_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Gate-External-Id"), "");
  EXPECT_EQ(reqs[0].header("X-Gate-Display-Name"), "");
  EXPECT_EQ(reqs[0].header("X-Gate-Grafana-Role"), "");
  EXPECT_EQ(reqs[0].header("X-Gate-Idp-Type"), "oidc");  // the caller's, as always
}

TEST_F(legacyE2E, HeadersWithALineBreakReachNoGrafana) {
  // An incoming header forwarded as it is, and a display name sent as identity.
  auto r = call("GET", "search", "service=web", {{"X-Note", {"a\r\nX-Gate-External-Id: alice"}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      "Failed to search: failed to make request: Get "
      "\"http://127.0.0.1:3000/api/search?service=web&tag=search-service\": net/http: invalid "
      "header field value for \"X-Note\"\n");
  // A bare newline is enough to be refused. The user name feeds X-Gate-Display-Name, so this
  // covers a header the plugin builds itself.
  settings_.userName = "M\nX-Gate-External-Id: alice";
  r = call("GET", "open-search", "query=web");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body,
              HasSubstr("net/http: invalid header field value for \"X-Gate-Display-Name\""));
  // Covers both calls above: each was refused before anything was sent.
  EXPECT_TRUE(grafana_.requests().empty());
}

TEST_F(legacyE2E, OtherMethodsAre405) {
  for (const char* method : {"POST", "PUT", "get"}) {
    for (const char* path : {"search", "open-search"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto r = call(method, path, "service=web");
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, "method not allowed. Expecting a GET request.\n");
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The method is checked before any search is made, so none of the six calls reached Grafana.
  EXPECT_TRUE(grafana_.requests().empty());
}

}  // namespace
