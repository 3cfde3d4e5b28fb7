/*
 * Runs the search engine against a fake Grafana server and fake label lookups, and checks which
 * results come back, in which order and with which links. The fixture wires the fakes to a real
 * engine and client, and run performs one search, drains the result list and reduces each match to
 * a short "uid:type" string. While draining, it also checks that matches and full records give the
 * same JSON. The fake resolvers share one fakeLabels, through which a test counts lookups or makes
 * them wait. Each test sets Grafana's answer before its first search, because the engine's
 * dashboards are fetched once and then reused.
 */
#include "plugin/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/upstream.h"
#include "plugin/typed_search.h"

namespace plugin {
namespace {

using ::testing::ElementsAre;

// What the fake label sources of the engine's registry share: lookups counted, and whether they
// wait for cancellation.
struct fakeLabels {
  std::atomic<int> calls{0};
  bool waitForCancel = false;
  std::atomic<bool> cancelled{false};
};

// The label source of one type as a rule: "service" gives "<text>-api", "protocol" the pair
// {tcp, text}, the others nothing.
class fakeResolver final : public labelResolver {
 public:
  // Keeps only a reference to the shared state, which must outlive the resolver.
  fakeResolver(SearchType type, fakeLabels& shared) : type_(std::move(type)), shared_(shared) {}

  host::task<std::vector<tagMap>> findTags(const host::context& ctx, const requestAuth&,
                                           std::string text) override {
    // Counted before any waiting, so a lookup that ends by cancellation is included.
    shared_.calls++;
    if (shared_.waitForCancel) {
      co_await host::untilDone(ctx);  // ends only once the engine cancels it
      shared_.cancelled = true;
      co_return std::vector<tagMap>{};
    }
    if (type_ == "service") co_return std::vector<tagMap>{{{"service", text + "-api"}}};
    // Both labels belong to one set, so a protocol lookup counts as one match with two variables,
    // not as two matches.
    if (type_ == "protocol")
      co_return std::vector<tagMap>{{{"transport", "tcp"}, {"protocol", text}}};
    co_return std::vector<tagMap>{};
  }

 private:
  const SearchType type_;
  fakeLabels& shared_;
};

// The registry of the engine under test: a fake resolver for every label type.
std::unique_ptr<analyticsLabelResolver> fakeRegistry(fakeLabels& shared) {
  std::map<SearchType, std::unique_ptr<labelResolver>> table;
  for (const char* type : {"service", "location", "monitoring_point", "protocol"}) {
    table[type] = std::make_unique<fakeResolver>(type, shared);
  }
  return std::make_unique<analyticsLabelResolver>(std::move(table));
}

class searchEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(grafana.start());
    devConfig cfg;
    cfg.GrafanaPort = std::to_string(grafana.port());
    // The client needs the port of the running fake, so the server has to be started first.
    client = newGrafanaClient(cfg, *newHTTPClient(cfg));
    registry = fakeRegistry(labels);
    // The engine is built on the registry and the client. It is declared after both, so it is
    // destroyed before them.
    engine = newSearchEngine(*registry, *client);
    req.method = "POST";
    req.path = "/v2/open-search";
  }

  // Returns "uid:type" for each result, or just the uid when the match has no type, as with
  // favourites for an empty text. A failed search is reported and gives an empty list. The links
  // are appended to urls in the same order.
  std::vector<std::string> run(searchRequest q, std::vector<std::string>* urls = nullptr) {
    auto got = host::syncWait(engine->search(req.ctx, extractAuth(req), q));
    EXPECT_TRUE(got.ok()) << got.err().text();
    std::vector<std::string> out;
    if (!got.ok()) return out;
    // Each match is written from its list's pre-written parts (before the next is given): the
    // bytes of its record.
    const std::size_t bound = got->bound();
    // The bound is read before draining: it may exceed the number of results but not fall below
    // it, and it must be 0 once the list is used up.
    std::vector<Dashboard> records;
    std::string fromMatches;
    base::jsonWriter matchesJSON(fromMatches);
    matchesJSON.beginArray();
    for (dashboardMatch m; got->next(m);) {
      records.push_back(toDashboard(m));
      writeDashboard(matchesJSON, m);
    }
    matchesJSON.endArray();
    EXPECT_LE(records.size(), bound);
    EXPECT_EQ(got->bound(), 0u);
    for (const auto& d : records) {
      out.push_back(d.UID + (d.QueryMatchType.empty() ? "" : ":" + d.QueryMatchType));
      if (urls) urls->push_back(d.URL);
    }
    std::string fromRecords;
    base::jsonWriter recordsJSON(fromRecords);
    writeDashboards(recordsJSON, records);
    EXPECT_EQ(fromMatches, fromRecords);
    return out;
  }

  static searchRequest query(std::string text, std::vector<std::string> types = {},
                             bool favorite = false) {
    searchRequest q;
    q.Text = std::move(text);
    // Without types the field stays unset, which the engine treats as a search over all types.
    if (!types.empty()) q.Types = typesRequest{std::move(types), ""};
    q.Favorite = favorite;
    return q;
  }

  fakes::upstream grafana;
  fakeLabels labels;
  std::unique_ptr<analyticsLabelResolver> registry;
  std::unique_ptr<grafanaClient> client;
  std::unique_ptr<searchEngine> engine;
  host::request req;
};

// One dashboard for each way of matching: "svc" and "star" by the service tag, "ip" by the address
// tag, and "net", which has no search tag, by title. "star" gives isStarred as a string, which
// must count as true.
constexpr const char* dashboardsAnswer = R"([
  {"uid":"svc","title":"Web Services","url":"/d/svc","type":"dash-db","tags":["search-service"]},
  {"uid":"net","title":"Network SERVICES","url":"/d/net","type":"dash-db","tags":["net"],"isStarred":true},
  {"uid":"star","title":"Starred svc","url":"/d/star","type":"dash-db","tags":["search-service"],"isStarred":"true"},
  {"uid":"ip","title":"Hosts","url":"/d/ip","type":"dash-db","tags":["search-ip"]}
])";

TEST_F(searchEngineTest, OrdersSceneFirstThenTypesThenDashboardsThenLabelSets) {
  grafana.respond("/api/search", 200, dashboardsAnswer);
  std::vector<std::string> urls;
  // For "serv" the scene pages come first in the order of the requested types, then the Grafana
  // matches. "Web Services" also contains the text, but its search tag makes it a service match
  // only, with var-service=serv-api on its link. "Network SERVICES" matches by title regardless of
  // case.
  EXPECT_THAT(run(query("serv", {"service", "title"}), &urls),
              ElementsAre("service-details:service", "all-services:title", "svc:service",
                          "star:service", "net:title"));
  EXPECT_EQ(urls[0],
            "/graph-engine/a/ostrand-lumenodeck-app/all-services/service/drilldown"
            "?var-service=serv-api");
  EXPECT_EQ(urls[2], "/d/svc?var-service=serv-api");
  EXPECT_EQ(urls[4], "/d/net");  // title matches keep their link
}

TEST_F(searchEngineTest, AllTypesWhenNoneGivenAndRepeatedTypesRepeatResults) {
  grafana.respond("/api/search", 200, dashboardsAnswer);
  // The fake resolves any text for service and protocol.
  EXPECT_THAT(run(query("10.0.0.1")),
              ElementsAre("endpoint-details:ip", "service-details:service",
                          "protocol-details:protocol", "ip:ip", "svc:service", "star:service"));
  EXPECT_TRUE(run(query("Hosts", {"title"})).empty())
      << "a dashboard with a search tag never matches by title";
  EXPECT_THAT(run(query("services", {"title", "title"})),
              ElementsAre("all-services:title", "all-services:title", "net:title", "net:title"));
}

TEST_F(searchEngineTest, IPTextMustBeAnAddressAsGiven) {
  grafana.respond("/api/search", 200, dashboardsAnswer);
  // Neither a leading zero nor a leading space is tidied up: the text is no address, so not even
  // the scene page appears.
  EXPECT_TRUE(run(query("10.0.0.01", {"ip"})).empty());
  EXPECT_TRUE(run(query(" 10.0.0.1", {"ip"})).empty());
  std::vector<std::string> urls;
  EXPECT_THAT(run(query("fe80::1", {"ip"}), &urls), ElementsAre("endpoint-details:ip", "ip:ip"));
  // The colons are percent-encoded in the link, so "fe80::1" becomes fe80%3A%3A1.
  EXPECT_EQ(urls[1], "/d/ip?var-ip=fe80%3A%3A1");
}

TEST_F(searchEngineTest, FavouritesAndEmptyText) {
  grafana.respond("/api/search", 200, dashboardsAnswer);
  // With favourites on and no text, the starred dashboards come back in Grafana's order, without a
  // match type and without scene pages.
  EXPECT_THAT(run(query("", {}, true)), ElementsAre("net", "star"));
  EXPECT_TRUE(run(query("")).empty());
  EXPECT_EQ(labels.calls.load(), 0) << "no lookups for an empty text";
  EXPECT_EQ(grafana.count("/api/search"), 1u) << "the dashboards are still fetched (and cached)";
  // The scene page and the unstarred "svc" both match by service and are dropped by the favourites
  // filter.
  EXPECT_THAT(run(query("x", {"service"}, true)), ElementsAre("star:service"));
}

TEST_F(searchEngineTest, ARepeatedTypeIsLookedUpOnceAndAnsweredEachTime) {
  grafana.respond("/api/search", 200, dashboardsAnswer);
  std::vector<std::string> once = run(query("web", {"service"}));
  ASSERT_FALSE(once.empty());
  // The first search already counted a lookup, so the counter starts again for the repeated one.
  labels.calls = 0;
  std::vector<std::string> thrice = run(query("web", {"service", "service", "service"}));
  EXPECT_EQ(labels.calls.load(), 1);
  std::vector<std::string> want;
  // Scene results of each repeat first, then Grafana results of each repeat.
  std::vector<std::string> scenes, others;
  // Scene pages are told apart by "-details" in their uid. One service search gives one page plus
  // svc and star, so three repeats give three pages, then svc, star three times over.
  for (const auto& r : once)
    (r.find("-details") != std::string::npos ? scenes : others).push_back(r);
  for (int i = 0; i < 3; ++i) want.insert(want.end(), scenes.begin(), scenes.end());
  for (int i = 0; i < 3; ++i) want.insert(want.end(), others.begin(), others.end());
  EXPECT_EQ(thrice, want);
}

TEST_F(searchEngineTest, GrafanaFailureFailsTheSearchAndCancelsLookups) {
  grafana.respond("/api/search", 401, "{}");
  // The lookups now end only by cancellation, so if the failure did not cancel them, the search
  // would have nothing to release them.
  labels.waitForCancel = true;
  auto got = host::syncWait(
      engine->search(req.ctx, extractAuth(req), query("web", {"service", "location"})));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().text(), "failed to fetch dashboards: grafana API returned status 401");
  ASSERT_NE(got.err().as<upstreamHTTPError>(), nullptr);
  // The typed error must survive the added message text, so that callers can still read the
  // status.
  EXPECT_EQ(got.err().as<upstreamHTTPError>()->status, 401);
  EXPECT_TRUE(labels.cancelled.load());
  // Both lookups had started before the failure ended the search, so fetching does not hold them
  // back.
  EXPECT_EQ(labels.calls.load(), 2);
}

// The dotted capital İ lowers to a plain "i" under simple case mapping. Full mapping would add a
// combining dot, and "istanbul" would no longer be found in the title.
TEST(typedSearch, TitlesMatchWithUnicodeSimpleCaseMapping) {
  Dashboard d;
  d.UID = "ist";
  d.Title = "İstanbul ÇAY";
  d.Type = "dash-db";
  std::vector<Dashboard> grafanaList = {d};
  std::vector<Dashboard> none;
  typedSearch ts("istanbul çay", none, grafanaList, {});
  auto [scene, matches] = ts.search("title");
  std::vector<Dashboard> found = toDashboards(matches);
  ASSERT_EQ(found.size(), 1u);
  // The match value is the dashboard's whole title in its own spelling, not the searched text.
  EXPECT_THAT(found[0].QueryMatchValues, ElementsAre(::testing::Pair("title", "İstanbul ÇAY")));
}

}  // namespace
}  // namespace plugin
