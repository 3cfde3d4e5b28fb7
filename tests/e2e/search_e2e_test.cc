// The exact label search route through the real binary, with a fake Grafana on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devhost/devhost_lib.h"
#include "fakes/upstream.h"
#include "support/e2e.h"

namespace {

using ::testing::HasSubstr;
using testsupport::errorBody;
using testsupport::fillValue;
using testsupport::serviceDetailsResult;

// Each entry drives a case below through its tags, UID or URL. The third shares its UID with a
// scene, so both must be listed. The second already has a query, so variables join it with "&"
// instead of "?". The last matches by tag and must still never be returned, even when a request
// names its UID.
constexpr const char* dashboardsAnswer = R"([
  {"id":1,"uid":"svc-grafana","title":"Services","url":"/d/svc-grafana/services","type":"dash-db","tags":["search-service"]},
  {"id":2,"uid":"proto-grafana","title":"Protocols","url":"/d/proto/p?orgId=1","type":"dash-db","tags":["search-transport","search-protocol","net"]},
  {"id":3,"uid":"service-details","title":"Same UID as a scene","url":"/d/sd","type":"dash-db","tags":["search-service"]},
  {"id":4,"uid":"x","title":"X","url":"/d/x","type":"dash-db","tags":["search-ip"]},
  {"id":5,"uid":"serv_latency_by_peers","title":"Excluded","url":"/d/ex","type":"dash-db","tags":["search-service"]}
])";

// GoogleTest builds a new fixture for each test, so the fake's canned answers and request counts
// never carry over. Tests may change settings_ or the fake's answer between calls to post().
class searchE2E : public testsupport::pluginTest {
 protected:
  void SetUp() override {
    // The fake has to be started first, because its port goes into the settings below. start()
    // returns something that tests false on success.
    ASSERT_FALSE(grafana_.start());
    grafana_.respond("/api/search", 200, dashboardsAnswer);
    settings_.jsonData = testsupport::grafanaPortSettings(grafana_.port());
    pluginTest::SetUp();
  }

  // Sends one request to the search route with an empty query string. The defaults cover the usual
  // POST; only the tests for a wrong method or for forwarded headers pass the rest.
  devhost::resourceResult post(
      const std::string& body, const std::string& method = "POST",
      const std::map<std::string, std::vector<std::string>>& headers = {}) {
    return call(method, "v2/search", "", headers, body);
  }

  fakes::upstream grafana_;
};

// With no dashboardUIDs only the details dashboard is used, so svc-grafana is absent although its
// tag matches. The order is part of the contract: two labels and two sources give web and db from
// the scene, then web and db from Grafana.
TEST_F(searchE2E, WorkedExampleGivesTheDetailsDashboardPerValue) {
  auto r = post(R"({"type": "service", "labels": ["web", "db"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"application/json"});
  // fillValue puts its second argument, the link form, in %u and its third, the JSON form, in %v.
  // Plain words such as "web" look the same in both, so the lambdas below pass one value twice.
  const std::string grafana =
      R"({"uid":"service-details","title":"Same UID as a scene","url":"/d/sd?var-service=%u",)"
      R"("type":"dash-db","tags":["search-service"],"isStarred":false,"queryMatchType":"service",)"
      R"("queryMatchValues":{"service":"%v"}})";
  auto scene = [](const std::string& v) { return fillValue(serviceDetailsResult, v, v); };
  auto fromGrafana = [&grafana](const std::string& v) { return fillValue(grafana, v, v); };
  EXPECT_EQ(r.body, "[" + scene("web") + "," + scene("db") + "," + fromGrafana("web") + "," +
                        fromGrafana("db") + "]\n");
}

TEST_F(searchE2E, ALargeAnswerStreamsInPartsWithTheSameBytes) {
  grafana_.respond(
      "/api/search", 200,
      R"([{"uid":"big","title":"Big","url":"/d/big?orgId=1#top","type":"dash-db","tags":["search-service"],"folderUid":"f"}])");
  // The variable must go after the existing query but before the "#top" fragment, or a browser
  // would treat it as part of the fragment. folderUid is passed through, at the end of the object.
  const std::string grafana =
      R"({"uid":"big","title":"Big","url":"/d/big?orgId=1\u0026var-service=%u#top",)"
      R"("type":"dash-db","tags":["search-service"],"isStarred":false,"queryMatchType":"service",)"
      R"("queryMatchValues":{"service":"%v"},"folderUid":"f"})";
  // Values that need escaping in a link and in JSON, each scene result and then each Grafana one.
  constexpr int values = 3000;
  // Value 0 is sent as 0 a&b<"c">, with its quotes backslash-escaped for JSON. The raw string in
  // the loop also supplies the closing quote of each label.
  std::string body = R"({"type":"service","dashboardUIDs":["all"],"labels":[)";
  std::string scenes, fromGrafana;
  for (int i = 0; i < values; ++i) {
    const std::string n = std::to_string(i);
    body += (i > 0 ? ",\"" : "\"") + n + R"( a&b<\"c\">")";
    // The query form of the value: a space becomes "+", and the other special characters become
    // percent escapes.
    const std::string inLink = n + "+a%26b%3C%22c%22%3E";
    const std::string inJSON = n + R"( a\u0026b\u003c\"c\"\u003e)";
    scenes += (i > 0 ? "," : "") + fillValue(serviceDetailsResult, inLink, inJSON);
    // Every Grafana result starts with a comma because the scene results always come before it in
    // the array.
    fromGrafana += "," + fillValue(grafana, inLink, inJSON);
  }
  body += "]}";
  auto r = post(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"application/json"});
  // At least three messages show that the answer was split; the comparison below shows that
  // joining the parts loses and repeats nothing.
  EXPECT_GE(r.messages, 3) << "an answer of " << r.body.size() << " bytes";
  // EXPECT_TRUE on a comparison keeps a failure from printing two very large strings.
  EXPECT_TRUE(r.body == "[" + scenes + fromGrafana + "]\n") << "the answer differs";
}

TEST_F(searchE2E, TargetsAndTypes) {
  // Only the links are compared, in order. The cases show that an ip label is not checked for
  // being an address, that "all" beside a UID does not widen the choice to other dashboards, and
  // that no match is a success with an empty list.
  struct {
    std::string body;
    std::vector<std::string> urls;
  } cases[] = {
      {R"({"type":"ip","labels":["10.0.0.1"]})",
       {"/graph-engine/a/ostrand-lumenodeck-app/endpoint?var-endpoint=10.0.0.1"}},
      {R"({"type":"ip","labels":["not an ip"],"dashboardUIDs":["x"]})", {"/d/x?var-ip=not+an+ip"}},
      {R"({"type":"protocol","labels":[{"transport":"tcp","protocol":"http"}],"dashboardUIDs":["all"]})",
       {"/graph-engine/a/ostrand-lumenodeck-app/all-protocols/protocol/"
        "drilldown?var-transport=tcp&var-protocol=http",
        "/d/proto/p?orgId=1&var-protocol=http&var-transport=tcp"}},
      {R"({"type":"service","labels":["a b"],"dashboardUIDs":["all","svc-grafana"]})",
       {"/d/svc-grafana/services?var-service=a+b"}},
      {R"({"type":"service","labels":["w"],"dashboardUIDs":["serv_latency_by_peers"]})", {}},
      {R"({"type":"location","labels":["x"],"dashboardUIDs":["ALL"]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> urls;
    // Collects each link from the raw body. The search key is 7 characters long, so p lands on the
    // first character of the link, and the next quote ends it. This relies on links holding no
    // escaped quote.
    for (size_t p = 0; (p = r.body.find("\"url\":\"", p)) != std::string::npos;) {
      p += 7;
      urls.push_back(r.body.substr(p, r.body.find('"', p) - p));
    }
    std::vector<std::string> want = c.urls;
    for (auto& u : want) {
      // The table keeps links readable, so "&" is turned into its JSON escape here. The loop ends
      // because the replacement contains no "&" itself.
      for (size_t p; (p = u.find('&')) != std::string::npos;) u.replace(p, 1, "\\u0026");
    }
    EXPECT_EQ(urls, want);
    if (c.urls.empty()) {
      // An empty result must be an array, not null.
      EXPECT_EQ(r.body, "[]\n");
    }
  }
}

TEST_F(searchE2E, BadRequests) {
  const std::string unsupported =
      " (title is not supported; must be one of: ip, service, location, monitoring_point, "
      "protocol)";
  // Type names are case-sensitive, and a missing type is reported as an empty one. Missing labels
  // and null labels differ: the first fails as empty JSON input, the second counts as an empty
  // list.
  struct {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "invalid request body: EOF"},
      {"{", 400, "invalid request body: unexpected EOF"},
      {R"({"type":1})", 400,
       "invalid request body: json: cannot unmarshal number into Go struct field "
       "exactSearchRequest.type of type plugin.SearchType"},
      {R"({"type":"title","labels":["a"]})", 400,
       "unsupported search type: \"title\"" + unsupported},
      {R"({"type":"Service","labels":["a"]})", 400,
       "unsupported search type: \"Service\"" + unsupported},
      {R"({"labels":["a"]})", 400, "unsupported search type: \"\"" + unsupported},
      {R"({"type":"ip","labels":"10.0.0.1"})", 400,
       "labels must be an array of strings for type \"ip\": json: cannot unmarshal string into Go "
       "value of type []string"},
      {R"({"type":"ip"})", 400,
       "labels must be an array of strings for type \"ip\": unexpected end of JSON input"},
      {R"({"type":"ip","labels":null})", 400, "labels must not be empty"},
      {R"({"type":"ip","labels":[]})", 400, "labels must not be empty"},
      {R"({"type":"protocol","labels":[{"transport":"tcp","protocol":""}]})", 400,
       "labels[0]: transport and protocol must not be empty"},
      {R"({"type":"protocol","labels":["tcp"]})", 400,
       "labels must be an array of {transport, protocol} objects for type \"protocol\": json: "
       "cannot unmarshal string into Go value of type plugin.protocolLabel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, errorBody(c.message, "Bad Request"));
  }
  // The empty body would give 400 on a POST, so 405 shows that the method is checked before the
  // body.
  auto get = post("", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, errorBody("method not allowed", "Method Not Allowed"));
  EXPECT_EQ(grafana_.count("/api/search"), 0u) << "no request reached Grafana";
}

TEST_F(searchE2E, BodyLimitIsOneMebibyte) {
  // A value that ends exactly at 1 MiB is read; one that needs a byte more is refused.
  std::string head = R"({"type":"service","labels":["web"],"pad":")";
  // The 2 subtracted is the closing quote and brace. head is 42 bytes, so 1048532 filler bytes
  // give 1048576 in total; the unknown "pad" field is ignored.
  std::string exact = head + std::string((1 << 20) - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1u << 20);
  EXPECT_EQ(post(exact).status, 200);
  std::string over = head + std::string((1 << 20) - head.size() - 1, 'x') + "\"}";
  auto r = post(over);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, errorBody("request body too large: http: request body too large",
                              "Request Entity Too Large"));
}

TEST_F(searchE2E, GrafanaFailures) {
  const std::string body = R"({"type":"service","labels":["web"]})";
  // 401 and 403 keep their status and carry no "search failed" prefix. Other failures become 500,
  // including 204, which is a success code in HTTP but brings no dashboard list.
  struct {
    int status;
    std::string answer;
    int want;
    std::string message;
    std::string reason;
  } cases[] = {
      {401, "{}", 401, "grafana API returned status 401", "Unauthorized"},
      {403, "{}", 403, "grafana API returned status 403", "Forbidden"},
      {500, "{}", 500, "search failed: grafana API returned status 500", "Internal Server Error"},
      {204, "", 500, "search failed: grafana API returned status 204", "Internal Server Error"},
      {200, "garbage", 500,
       "search failed: failed to parse dashboard response: invalid character 'g' looking for "
       "beginning of value",
       "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    grafana_.respond("/api/search", c.status, c.answer);
    // A fresh user per case: failures are not cached, but successes would be.
    settings_.userLogin = "user" + std::to_string(c.status) + c.answer;
    auto r = post(body);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.body, errorBody(c.message, c.reason));
  }
}

TEST_F(searchE2E, AnswersOverTheCapFailAndMaxResponseMBRaisesIt) {
  // A valid answer of about 33 MiB: one dashboard with a long title.
  std::string big =
      R"([{"uid":"svc-grafana","title":")" + std::string(33 << 20, 't') +
      R"(","url":"/d/svc-grafana/services","type":"dash-db","tags":["search-service"]}])";
  grafana_.respond("/api/search", 200, big);
  const std::string body = R"({"type":"service","labels":["web"]})";
  auto r = post(body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("search failed: failed to read response: response body larger than "
                              "32 MiB",
                              "Internal Server Error"));

  // This replaces the whole jsonData, so the fake's port has to be given again.
  settings_.jsonData =
      R"({"maxResponseMB":64,"grafanaPort":")" + std::to_string(grafana_.port()) + R"("})";
  // A new timestamp goes with the changed settings, so that they are taken up by a new instance.
  settings_.lastUpdatedMS = 2;
  r = post(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("queryMatchValues":{"service":"web"})"));
  // One fetch per post: the oversized answer was not requested again within the first call.
  EXPECT_EQ(grafana_.count("/api/search"), 2u);
}

TEST_F(searchE2E, UnreachableGrafana) {
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once
  // instead of timing out.
  settings_.jsonData = R"({"grafanaPort":"1"})";
  auto r = post(R"({"type":"service","labels":["web"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr(R"({"message":"search failed: failed to fetch dashboards: )"));
  EXPECT_THAT(r.body, HasSubstr("connection refused"));
}

TEST_F(searchE2E, IdentityReachesGrafana) {
  settings_.userLogin = "alice";
  settings_.userName = "Alice A";
  settings_.userRole = "Viewer";
  ASSERT_EQ(post(R"({"type":"service","labels":["web"]})", "POST",
                 {{"X-Grafana-User-Id", {"7"}}, {"X-Gate-Idp-Type", {"saml", "oidc"}}})
                .status,
            200);
  auto seen = grafana_.requests().back();
  // The upstream query asks for dashboards only, without the label or the tag, so matching happens
  // in the plugin.
  EXPECT_EQ(seen.rawQuery, "type=dash-db");
  EXPECT_EQ(seen.header("X-Gate-External-Id"), "alice");
  EXPECT_EQ(seen.header("X-Gate-Display-Name"), "Alice A");
  EXPECT_EQ(seen.header("X-Grafana-User-Id"), "7");
  EXPECT_EQ(seen.header("X-Gate-Grafana-Role"), "Viewer");
  // The request carried two values for this header; only the first is expected upstream.
  EXPECT_EQ(seen.header("X-Gate-Idp-Type"), "saml");
  // An absent header reads as an empty string, so this checks that no credentials are sent outside
  // dev mode.
  EXPECT_EQ(seen.header("Authorization"), "");

  // Dev mode: Basic authentication with the dev credentials, no identity headers.
  settings_.jsonData = R"({"devMode":true,"devGrafanaUser":"dev","grafanaPort":")" +
                       std::to_string(grafana_.port()) + R"("})";
  // The password travels in the secure settings, apart from the user name in jsonData.
  settings_.secureJSONData = {{"devGrafanaPassword", "secret"}};
  settings_.lastUpdatedMS = 2;
  ASSERT_EQ(post(R"({"type":"service","labels":["web"]})").status, 200);
  // seen is a copy of the earlier request, so it must be read again after the second post.
  seen = grafana_.requests().back();
  EXPECT_EQ(seen.header("Authorization"), "Basic ZGV2OnNlY3JldA==");
  EXPECT_EQ(seen.header("X-Gate-External-Id"), "");
  EXPECT_EQ(grafana_.count("/api/search"), 2u) << "a new instance starts with an empty cache";
}

}  // namespace
