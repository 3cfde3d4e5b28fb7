// The type-ahead search route through the real binary, with fake Grafana and analytics servers on
// loopback. (The InfluxDB side against a real InfluxDB is covered with the resolvers.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "devhost/devhost_lib.h"
#include "fakes/upstream.h"
#include "support.h"
#include "support/e2e.h"
#include "support/proc.h"

namespace {

using ::testing::HasSubstr;
using testsupport::errorBody;
using testsupport::threadPeak;
using testsupport::threadsOf;

// Posts JSON to "v2/open-search" and checks how it joins scene entries, made from analytics
// labels, with dashboards from Grafana. SetUp starts both fakes and puts their addresses in
// settings_; tests then change a reply or a setting, post a body and mostly compare results(),
// which shortens an answer to "uid:match" strings. Request counts on the fakes show what was
// cached or never sent, and thread counts from /proc show what waiting calls cost. The constant is
// the default Grafana answer, with two service dashboards, one address dashboard and one that has
// no search tag.
constexpr const char* dashboardsAnswer = R"([
  {"uid":"svc","title":"Web service health","url":"/d/svc","type":"dash-db","tags":["search-service"],"isStarred":true},
  {"uid":"svc2","title":"Service map","url":"/d/svc2","type":"dash-db","tags":["search-service"]},
  {"uid":"web","title":"WEB overview","url":"/d/web","type":"dash-db","tags":["web"],"isStarred":true},
  {"uid":"ip","title":"Hosts","url":"/d/ip?orgId=1","type":"dash-db","tags":["search-ip"]}
])";

class openSearchE2E : public testsupport::pluginTest {
 protected:
  // The order matters: both fakes must run before their ports can be written into settings_, and
  // settings_ must be complete before the base fixture is set up.
  void SetUp() override {
    ASSERT_FALSE(grafana_.start());
    ASSERT_FALSE(lumeno_.start());
    grafana_.respond("/api/search", 200, dashboardsAnswer);
    // For the text "web" two of these three labels match, "webshop" and "Web API", which is where
    // the pairs of service results below come from. An explicit `"exclude":false` counts as not
    // excluded.
    lumeno_.respond(
        "/api/epg_fr/labels/services/", 200,
        R"({"data":[{"name":"webshop"},{"name":"db"},{"name":"Web API","exclude":false}]})");
    lumeno_.respond("/api/epg_fr/labels/locations/", 200, R"({"data":[{"name":"web-dc"}]})");
    lumeno_.respond("/api/epg_fr/monitoring_points/", 200, R"({"data":[]})");
    lumeno_.respond("/api/epg_fr/known_tcp_protocols/", 200, R"({"data":[]})");
    lumeno_.respond("/api/epg_fr/known_udp_protocols/", 200, R"({"data":[]})");
    lumeno_.respond("/influxdb/query", 200, R"({"results":[{"statement_id":0}]})");
    // Dev mode: the analytics server and InfluxDB both live under lumenoURL.
    settings_.jsonData = R"({"devMode":true,"lumenoURL":")" + lumeno_.baseURL() +
                         R"(","grafanaPort":")" + std::to_string(grafana_.port()) + R"("})";
    pluginTest::SetUp();
  }

  // The method can be replaced so that the 405 check shares this helper.
  devhost::resourceResult post(const std::string& body, const std::string& method = "POST") {
    return call(method, "v2/open-search", "", {}, body);
  }

  // "uid:queryMatchType" of each result, and checks "total".
  static std::vector<std::string> results(const devhost::resourceResult& r) {
    struct item {
      std::string UID;
      std::string QueryMatchType;
    };
    struct answer {
      // Starts at -1 so that an answer without "total" fails the size check even when its list is
      // empty.
      std::vector<item> Dashboards;
      int64_t Total = -1;
    };
    // Must be declared before the answer spec, which refers to it for the elements of
    // "dashboards".
    static const base::jsonRecordSpec<item> itemSpec(
        "t.item", {base::jsonString<&item::UID>("uid"),
                   base::jsonString<&item::QueryMatchType>("queryMatchType")});
    static const base::jsonRecordSpec<answer> spec(
        "t.answer", {base::jsonRecords<&answer::Dashboards>("dashboards", itemSpec, "[]t.item"),
                     base::jsonInt64<&answer::Total>("total")});
    answer a;
    base::error err = base::unmarshalJSON(r.body, a, spec);
    EXPECT_FALSE(err) << err.text() << " in " << r.body;
    EXPECT_EQ(a.Total, static_cast<int64_t>(a.Dashboards.size()));
    std::vector<std::string> out;
    for (const auto& d : a.Dashboards) {
      // A result without a match type is given as its uid alone, as happens for favourites listed
      // with an empty text.
      out.push_back(d.UID + (d.QueryMatchType.empty() ? "" : ":" + d.QueryMatchType));
    }
    return out;
  }

  fakes::upstream grafana_;
  fakes::upstream lumeno_;
};

TEST_F(openSearchE2E, SearchesEveryTypeInOrder) {
  // Works out as eight results: two matching service labels, one location, one title, and two
  // service dashboards times two labels. "Web service health" has a search tag, so it appears for
  // its labels and not for its title.
  auto r = post(R"({"text":"web"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"application/json"});
  // Scene matches first (service labels webshop, Web API; location web-dc), then Grafana
  // matches: title before service, each dashboard with its label sets in order.
  EXPECT_THAT(results(r),
              ::testing::ElementsAre("service-details:service", "service-details:service",
                                     "location-details:location", "web:title", "svc:service",
                                     "svc:service", "svc2:service", "svc2:service"));
  EXPECT_THAT(r.body, HasSubstr(R"("url":"/d/svc?var-service=webshop")"));
  // The label's space is written as a plus in the link.
  EXPECT_THAT(r.body, HasSubstr(R"("url":"/d/svc?var-service=Web+API")"));
}

TEST_F(openSearchE2E, TypesFavouritesEmptyTextAndIP) {
  // The service type alone gives six results: two scenes, then two dashboards with two labels
  // each. Adding the favourite filter drops the scenes and the unstarred svc2, which leaves svc
  // twice. Null types mean all types, the same eight results as with no types at all.
  struct {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"text":"web","types":{"list":["service"]}})",
       {"service-details:service", "service-details:service", "svc:service", "svc:service",
        "svc2:service", "svc2:service"}},
      {R"({"text":"web","types":{"list":["service"],"logical":"Or"},"favorite":true})",
       {"svc:service", "svc:service"}},
      {R"({"text":"","favorite":true})", {"svc", "web"}},
      {R"({"text":""})", {}},
      {R"({"text":"web","types":null})",
       {"service-details:service", "service-details:service", "location-details:location",
        "web:title", "svc:service", "svc:service", "svc2:service", "svc2:service"}},
      {R"({"text":"10.0.0.1","types":{"list":["ip","ip"]}})",
       {"endpoint-details:ip", "endpoint-details:ip", "ip:ip", "ip:ip"}},
      {R"({"text":"10.0.0.01","types":{"list":["ip"]}})", {}},
      // "Service map" carries a search tag, so it never matches by title.
      {R"({"text":"serv","types":{"list":["title"]}})", {"all-services:title"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(results(r), c.want);
  }
  // Checked as bytes because an empty result must be an empty array and not null, which results()
  // might not tell apart.
  EXPECT_EQ(post(R"({"text":""})").body, "{\"dashboards\":[],\"total\":0}\n");
}

TEST_F(openSearchE2E, ALargeAnswerArrivesInPartsWithTheSameBytes) {
  // Builds 6000 dashboards that match by title and carry no search tag, so each gives exactly one
  // result and the answer is far larger than the usual ones.
  std::string many = "[";
  for (int i = 0; i < 6000; ++i) {
    if (i > 0) many += ",";
    many += R"({"uid":"w)" + std::to_string(i) + R"(","title":"Web board )" + std::to_string(i) +
            R"(","url":"/d/w)" + std::to_string(i) + R"(","type":"dash-db","tags":["web"]})";
  }
  many += "]";
  grafana_.respond("/api/search", 200, many);
  auto r = post(R"({"text":"web board","types":{"list":["title"]}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"application/json"});
  // At least two stream messages are required, and results() then parses the joined body, so a
  // part lost or repeated at a boundary would show up.
  EXPECT_GE(r.messages, 2);
  std::vector<std::string> got = results(r);
  // Has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(got.size(), 6000u);
  EXPECT_EQ(got.front(), "w0:title");
  // Grafana's order is kept. Sorting by title as text would put "Web board 999" last instead of
  // 5999.
  EXPECT_EQ(got.back(), "w5999:title");
  EXPECT_THAT(r.body, ::testing::EndsWith("],\"total\":6000}\n"));
}

TEST_F(openSearchE2E, ALargeLabelAnswerHasTheSameBytes) {
  // Names that need escaping in a link and in JSON: each scene result, then each of the two
  // Grafana service dashboards' results.
  constexpr int names = 3000;
  std::string list = R"({"data":[)";
  std::string scenes, svc, svc2;
  const std::string grafana =
      R"({"uid":"%d","title":"%t","url":"/d/%d?var-service=%u","type":"dash-db",)"
      R"("tags":["search-service"],"isStarred":%s,"queryMatchType":"service",)"
      R"("queryMatchValues":{"service":"%v"}})";
  auto fromGrafana = [&grafana](const char* uid, const char* title, const char* starred) {
    std::string t = grafana;
    for (auto [from, to] : {std::pair{"%d", uid}, {"%t", title}, {"%s", starred}}) {
      for (size_t p; (p = t.find(from)) != std::string::npos;) t.replace(p, 2, to);
    }
    return t;
  };
  const std::string svcResult = fromGrafana("svc", "Web service health", "true");
  const std::string svc2Result = fromGrafana("svc2", "Service map", "false");
  for (int i = 0; i < names; ++i) {
    const std::string n = std::to_string(i);
    list += std::string(i > 0 ? "," : "") + R"({"name":"web )" + n + R"( a&b<\"c\">"})";
    const std::string inLink = "web+" + n + "+a%26b%3C%22c%22%3E";
    const std::string inJSON = "web " + n + R"( a\u0026b\u003c\"c\"\u003e)";
    scenes += testsupport::fillValue(testsupport::serviceDetailsResult, inLink, inJSON) + ",";
    svc += testsupport::fillValue(svcResult, inLink, inJSON) + ",";
    svc2 += testsupport::fillValue(svc2Result, inLink, inJSON) + ",";
  }
  lumeno_.respond("/api/epg_fr/labels/services/", 200, list + "]}");
  std::string want = "{\"dashboards\":[" + scenes + svc + svc2;
  want.back() = ']';
  want += ",\"total\":" + std::to_string(3 * names) + "}\n";
  auto r = post(R"({"text":"WEB","types":{"list":["service"]}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(r.messages, 3) << "an answer of " << r.body.size() << " bytes";
  EXPECT_TRUE(r.body == want) << "the answer differs";
}

TEST_F(openSearchE2E, RequestChecks) {
  // Type names are case-sensitive, so "Title" is unknown, but the logical operator is not: "AnD"
  // is reported as AND. In the case with both a bad type and "and", the type is reported, so types
  // are checked first.
  struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "invalid request body: EOF"},
      {R"({"text":1})",
       "invalid request body: json: cannot unmarshal number into Go struct field "
       "searchRequest.text of type string"},
      {R"({"text":"web","types":{"list":["service","Title"]}})", "unknown search type: Title"},
      {R"({"text":"web","types":{"list":["nope"],"logical":"and"}})", "unknown search type: nope"},
      {R"({"text":"web","types":{"logical":"AnD"}})", "logical operator AND is not supported yet"},
      {R"({"text":"web","types":{"list":[],"logical":"xor"}})",
       "unsupported logical operator: xor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody(c.message, "Bad Request"));
  }
  // The body is empty here as well, yet the answer is 405 and not the EOF error, so the method is
  // checked before the body is read.
  auto get = post("", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, errorBody("method not allowed", "Method Not Allowed"));
  // The text alone is 1,048,576 letters; the 11 characters of JSON around it put the body just
  // above 1 MiB.
  std::string big = R"({"text":")" + std::string(1 << 20, 'a') + R"("})";
  auto tooLarge = post(big);
  EXPECT_EQ(tooLarge.status, 413);
}

TEST_F(openSearchE2E, GrafanaFailures) {
  // A 403 is passed on with its own status and no "search failed" prefix, unlike the 502 below,
  // which turns into a 500.
  grafana_.respond("/api/search", 403, "{}");
  auto r = post(R"({"text":"web"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, errorBody("grafana API returned status 403", "Forbidden"));

  grafana_.respond("/api/search", 502, "{}");
  // The empty text still loads the dashboards. Seeing 502 here also shows that the earlier 403 was
  // not kept for this user.
  r = post(R"({"text":""})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("search failed: failed to fetch dashboards: grafana API returned "
                              "status 502",
                              "Internal Server Error"));
}

TEST_F(openSearchE2E, FailedLabelSourcesOnlyReduceResults) {
  // One source fails by status, the other by a body that cannot be parsed.
  lumeno_.respond("/api/epg_fr/labels/services/", 500, "{}");
  lumeno_.respond("/influxdb/query", 200, "not json");
  auto r = post(R"({"text":"web","types":{"list":["service","title"]}})");
  EXPECT_EQ(r.status, 200);
  // Without label values the service type has nothing to match, so its scenes and dashboards drop
  // out; the title search does not need labels and still finds "web".
  EXPECT_EQ(results(r), std::vector<std::string>{"web:title"});
}

TEST_F(openSearchE2E, ADisplayNameWithALineBreakForgesNoIdentity) {
  // Normal mode: the identity headers go to every upstream.
  settings_.jsonData = testsupport::grafanaPortSettings(grafana_.port());
  settings_.userLogin = "mallory";
  settings_.userName = "M\r\nX-Gate-External-Id: alice";
  auto r = post(R"({"text":"web"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            errorBody("search failed: failed to fetch dashboards: failed to fetch dashboards: Get "
                      "\"http://127.0.0.1:" +
                          std::to_string(grafana_.port()) +
                          "/api/search?type=dash-db\": net/http: invalid header field "
                          "value for \"X-Gate-Display-Name\"",
                      "Internal Server Error"));
  // The request was refused before it was sent, so the fake saw nothing at all, not even a call
  // with a shortened name.
  EXPECT_EQ(grafana_.requests().size(), 0u);
  EXPECT_EQ(lumeno_.requests().size(), 0u);

  // Nothing was cached for mallory: with a plain name the next call reaches Grafana as mallory.
  settings_.userName = "Mallory";
  r = post(R"({"text":"web","types":{"list":["title"]}})");
  EXPECT_EQ(r.status, 200);
  // Exactly one request: the failed load left nothing behind that could answer in its place, and
  // it had not reached Grafana itself.
  ASSERT_EQ(grafana_.requests().size(), 1u);
  EXPECT_EQ(grafana_.requests()[0].header("X-Gate-External-Id"), "mallory");
}

TEST_F(openSearchE2E, NoLogLineHoldsThePasswordOfAnAddress) {
  // The address lacks its closing bracket and cannot be parsed, which forces an error message
  // about it. Its user part is "lu" and its password "pw".
  settings_.jsonData = R"({"devMode":true,"lumenoURL":"http://lu:pw@[::1","grafanaPort":")" +
                       std::to_string(grafana_.port()) + R"("})";
  auto r = post(R"({"text":"web"})");
  // An unusable analytics address just removes results, so the call still succeeds.
  EXPECT_EQ(r.status, 200);
  // Wait for the plugin's last lines of this call to come through.
  std::string logs;
  // Waits up to 100 times 20 ms, two seconds, for the closing "search total" line. Checking for
  // absent text too early would pass on a log that is merely incomplete.
  for (int i = 0; i < 100 && logs.find("search total") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    logs = plugin_->stderrText();
  }
  EXPECT_THAT(logs, HasSubstr("http://[::1")) << "the failing address is still named";
  EXPECT_EQ(logs.find("lu:pw"), std::string::npos) << logs;
  // Catches the password even where the user name in front of it was removed.
  EXPECT_EQ(logs.find("pw@"), std::string::npos) << logs;
}

TEST_F(openSearchE2E, TheLogLevelOfGrafanasPluginSectionLeavesOutLowerLines) {
  // Every line of a search: the plugin stops after it, and its stderr is read to the end.
  auto linesOfASearch = [this] {
    EXPECT_EQ(post(R"({"text":"web"})").status, 200);
    // After the stop no more lines can follow, so a line missing from the text was really not
    // logged.
    EXPECT_EQ(plugin_->stop().code, 0);
    return plugin_->stderrText();
  };
  // "DEBUG" shows that letter case does not matter. "loud" is no known level: the plugin falls
  // back to debug and says so once it runs.
  struct {
    const char* value;
    bool debugLines;
    bool unknownWarned;
  } cases[] = {{"info", false, false}, {"DEBUG", true, false}, {"loud", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Drops the process from the fixture or the previous round before a new one is launched with
    // another level.
    plugin_.reset();
    devhost::launchOptions o;
    o.binary = testsupport::pluginBinary();
    o.onStderrLine = [](const std::string&) {};
    o.env = {{"GF_PLUGIN_LOG_LEVEL", std::string(c.value)}};
    auto launched = devhost::pluginProcess::launch(o);
    ASSERT_TRUE(launched.ok()) << launched.err().text();
    plugin_ = std::move(launched).value();
    const std::string logs = linesOfASearch();
    // An info line, so it has to appear in all three cases; it also shows that the log was
    // captured before any absence is judged.
    EXPECT_THAT(logs, HasSubstr(R"("@message":"plugin started")"));
    EXPECT_EQ(logs.find(R"("@message":"search total")") != std::string::npos, c.debugLines) << logs;
    EXPECT_EQ(logs.find(R"("@level":"debug")") != std::string::npos, c.debugLines) << logs;
    EXPECT_EQ(logs.find(R"("@message":"unknown log level, logging at debug")") != std::string::npos,
              c.unknownWarned)
        << logs;
  }
}

TEST_F(openSearchE2E, TwentyThousandRepeatedTypesCostOneLookupAndNoThreads) {
  // Threads started by the first request are then already part of the idle count. Searching by
  // title alone leaves the service labels unloaded, so the count of one below belongs to the big
  // request.
  ASSERT_EQ(post(R"({"text":"warm-up","types":{"list":["title"]}})").status, 200);
  const int idle = threadsOf(plugin_->pid());
  // No label contains "zzz", so the answer is empty although the service labels still have to be
  // fetched.
  std::string body = R"({"text":"zzz","types":{"list":[)";
  for (int i = 0; i < 20000; ++i) body += i == 0 ? R"("service")" : R"(,"service")";
  body += "]}}";
  threadPeak peak(plugin_->pid());
  auto r = post(body);
  const int highest = peak.stop();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"dashboards\":[],\"total\":0}\n");
  EXPECT_EQ(lumeno_.count("/api/epg_fr/labels/services/"), 1u);
  // Up to eight threads above idle are tolerated; one thread for each repeated type would be
  // thousands more.
  EXPECT_LE(highest, idle + 8) << "idle " << idle;
}

TEST_F(openSearchE2E, CallsWaitingOnAHungGrafanaHoldNoThreads) {
  // More calls than any thread pool would hold, each of its own user so none share a load.
  // The first search starts the worker pool (one thread per core); idle is counted after it.
  ASSERT_EQ(post(R"({"text":"warm-up","types":{"list":["title"]}})").status, 200);
  grafana_.delay(std::chrono::milliseconds(1500));
  const int idle = threadsOf(plugin_->pid());
  threadPeak peak(plugin_->pid());
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 150; ++i) {
    callers.emplace_back([this, i, &answered] {
      devhost::hostSettings s = settings_;
      s.userLogin = "user" + std::to_string(i);
      auto r = plugin_->callResource(devhost::resourceRequest(
          s, "POST", "v2/open-search", "", {}, R"({"text":"web","types":{"list":["title"]}})"));
      if (r.ok() && r->status == 200) answered++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // While they wait, the health check and /version answer.
  pluginv2::CheckHealthRequest healthReq;
  *healthReq.mutable_plugincontext() = devhost::makePluginContext(settings_);
  auto health = plugin_->checkHealth(healthReq);
  auto version = plugin_->callResource(devhost::resourceRequest(settings_, "GET", "version", ""));
  const int waitingThen = 150 - answered.load();
  for (auto& t : callers) t.join();
  const int highest = peak.stop();
  ASSERT_TRUE(health.ok()) << health.err().text();
  EXPECT_EQ(health->message(), "ok");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->status, 200);
  EXPECT_GT(waitingThen, 100) << "the hung calls were still waiting";
  EXPECT_EQ(answered.load(), 150);
  EXPECT_LE(highest, idle + 8) << "idle " << idle;
}

TEST_F(openSearchE2E, LabelListsAreCachedPerUserAndGrafanaPerUser) {
  settings_.userLogin = "alice";
  // Alice's two searches differ in text but need the same label list, so the second is answered
  // from the first load. Bob's search loads the list again, which makes two.
  ASSERT_EQ(post(R"({"text":"web","types":{"list":["service"]}})").status, 200);
  ASSERT_EQ(post(R"({"text":"we","types":{"list":["service"]}})").status, 200);
  settings_.userLogin = "bob";
  ASSERT_EQ(post(R"({"text":"web","types":{"list":["service"]}})").status, 200);
  EXPECT_EQ(lumeno_.count("/api/epg_fr/labels/services/"), 2u);
  // Unlike the service labels, this count does not grow with bob: both requests come from the
  // first load.
  EXPECT_EQ(lumeno_.count("/influxdb/query"), 2u) << "two statements, loaded once for all users";
  EXPECT_EQ(grafana_.count("/api/search"), 2u);
}

}  // namespace
