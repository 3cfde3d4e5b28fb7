/*
 * Checks the built-in scene pages and the search over them against links written out in full.
 * Searches go through the local search() helper, which builds a service over
 * builtinSceneDashboards(), waits for its task and hands back an optional list, so a case can tell
 * an absent result from a present but empty one. The criteria pick the path: without a type the
 * browse pages or nothing come back, "title" matches page titles, and other types put the values
 * into a page's link.
 */
#include "plugin/v1/scene_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plugin::v1 {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Path that the expected links start with. It is spelled out here, so a changed path in the
// built-in pages fails the link comparisons.
const std::string P = "/graph-engine/a/ostrand-lumenodeck-app";

// Blocks until the search is done. An error is recorded as a test failure before it becomes
// nullopt, so a case that expects an absent list still fails on it.
dashboardList search(SearchCriteria c) {
  auto s = NewSceneDashboardSearch(builtinSceneDashboards());
  auto res = host::syncWait(s->Search(host::request{}, c));
  EXPECT_TRUE(res.ok());
  return res.ok() ? *res : dashboardList();
}

// Absent and empty lists both give an empty vector; where the difference matters, tests compare
// the optional itself.
std::vector<std::string> titles(const dashboardList& l) {
  std::vector<std::string> out;
  if (l) {
    for (const auto& d : *l) out.push_back(d.Title);
  }
  return out;
}

TEST(builtinSceneDashboards, TenPagesInOrderWithTheirLinks) {
  const auto& list = builtinSceneDashboards();
  ASSERT_EQ(list.size(), 10u);
  std::vector<std::string> uids, urls;
  for (const auto& d : list) {
    uids.push_back(d.UID);
    urls.push_back(d.URL);
  }
  EXPECT_THAT(uids,
              ElementsAre("all-services", "all-locations", "all-monitoring-points", "all-protocols",
                          "service-details", "location-details", "monitoring-point-details",
                          "protocol-details", "endpoint-details", "conversation"));
  EXPECT_EQ(urls[6], P + "/all-monitoring-points/monitoring-point/drilldown"
                         "?var-monitoring_point=${monitoring_point}");
  // This page has two placeholders, which is why a protocol value must be cut into a transport and
  // a protocol before the link can be filled.
  EXPECT_EQ(urls[7], P + "/all-protocols/protocol/drilldown"
                         "?var-transport=${transport}&var-protocol=${protocol}");
  EXPECT_EQ(list[6].ParentURL, P + "/all-monitoring-points");
  EXPECT_EQ(list[6].Description, "Browse monitoring point details");
}

TEST(SceneDashboardSearch, UntypedSearchListsBrowsePagesOnlyForEmptyQueryOrFavourites) {
  const dashboardList all = search({});
  EXPECT_THAT(titles(all), ElementsAre("All Services", "All Locations", "All Monitoring Points",
                                       "All Protocols"));
  // Dereferencing an absent list below would be undefined behaviour, so this has to end the test.
  ASSERT_TRUE(all);
  const Dashboard& first = all->front();
  // The result leaves UID blank although the built-in record has "all-services".
  EXPECT_EQ(first.UID, "");
  EXPECT_EQ(first.Type, "scene-db");
  EXPECT_EQ(first.QueryParamKey, "");
  EXPECT_EQ(first.Description, "Browse all services");
  EXPECT_THAT(first.Tags, Optional(ElementsAre("services")));

  // Favourites: none is starred, but the list is present.
  EXPECT_THAT(search({.QueryString = "starred=true", .SearchFavorites = true}),
              Optional(ElementsAre()));
  // Any other parameter without a type: absent.
  EXPECT_EQ(search({.QueryString = "foo=1"}), std::nullopt);
}

TEST(SceneDashboardSearch, TypedSearchFillsPlaceholders) {
  struct Case {
    std::string type;
    std::vector<std::string> values;
    std::vector<std::string> urls;  // expected, empty = absent
  };
  // Values are query-escaped, so "a&b#c" becomes "a%26b%23c" and a space becomes "+", in the
  // conversation path too. A protocol value is cut at its first dot. One without a dot is dropped
  // alone: "dns" gives no link while "udp.x" beside it still does, and the list is absent once no
  // value is left.
  const Case cases[] = {
      {"service", {"web"}, {P + "/all-services/service/drilldown?var-service=web"}},
      {"service",
       {"a", "b"},
       {P + "/all-services/service/drilldown?var-service=a",
        P + "/all-services/service/drilldown?var-service=b"}},
      {"service", {"a&b#c"}, {P + "/all-services/service/drilldown?var-service=a%26b%23c"}},
      {"protocol",
       {"tcp.dns"},
       {P + "/all-protocols/protocol/drilldown?var-transport=tcp&var-protocol=dns"}},
      {"protocol",
       {"a.b.c"},
       {P + "/all-protocols/protocol/drilldown?var-transport=a&var-protocol=b.c"}},
      {"protocol", {"dns"}, {}},
      {"protocol",
       {"dns", "udp.x"},
       {P + "/all-protocols/protocol/drilldown?var-transport=udp&var-protocol=x"}},
      {"ip", {"10.1.2.3"}, {P + "/endpoint?var-endpoint=10.1.2.3"}},
      {"location", {"New York"}, {P + "/all-locations/location/drilldown?var-location=New+York"}},
      {"monitoring_point",
       {"mp.1"},
       {P + "/all-monitoring-points/monitoring-point/drilldown?var-monitoring_point=mp.1"}},
      {"conversation", {"c 1"}, {P + "/conversation/c+1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + ::testing::PrintToString(c.values));
    const dashboardList got = search({.SearchType = c.type, .SearchValues = c.values});
    if (c.urls.empty()) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got);
    std::vector<std::string> urls;
    for (const auto& d : *got) {
      urls.push_back(d.URL);
      EXPECT_EQ(d.QueryParamKey, c.type);
      EXPECT_EQ(d.Type, "scene-db");
    }
    // Order counts: the links must follow the order of the values.
    EXPECT_EQ(urls, c.urls);
  }
  // The value travels whole and unescaped; the breadcrumb comes along.
  const dashboardList loc = search({.SearchType = "location", .SearchValues = {"New York"}});
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->front().QueryParamValue, "New York");
  EXPECT_EQ(loc->front().ParentTitle, "All Locations");
  EXPECT_EQ(loc->front().ParentURL, P + "/all-locations");
  // Filling never alters the built-in records.
  EXPECT_EQ(builtinSceneDashboards()[5].URL,
            P + "/all-locations/location/drilldown?var-location=${location}");
}

TEST(SceneDashboardSearch, TitleSearchIgnoresCaseAndDetailsPages) {
  const dashboardList loc = search({.SearchType = "title", .SearchValues = {"LOC"}});
  EXPECT_THAT(titles(loc), ElementsAre("All Locations"));
  ASSERT_TRUE(loc);
  // A title search hands on the text as typed, "LOC", not a lowercased form.
  EXPECT_EQ(loc->front().QueryParamKey, "title");
  EXPECT_EQ(loc->front().QueryParamValue, "LOC");
  EXPECT_EQ(search({.SearchType = "title", .SearchValues = {"details"}}), std::nullopt);
  EXPECT_THAT(
      titles(search({.SearchType = "title", .SearchValues = {"all"}})),
      ElementsAre("All Services", "All Locations", "All Monitoring Points", "All Protocols"));
}

}  // namespace
}  // namespace plugin::v1
