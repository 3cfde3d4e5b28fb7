/*
 * Checks how answers from two search sources are combined, first through the small helpers and
 * then through the repository over fakes. Each fakeSource answers from a function and appends
 * "name:type" to a log that both fakes of a repoFixture share, so tests can check the order of
 * asking apart from the order of results. The two differ: Search asks grafana first but lists
 * scene entries first. OpenSearch repeats that order of asking for each typed entry, and without
 * entries it asks scene first.
 */
#include "plugin/v1/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace plugin::v1 {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

TEST(tagsMatch, SearchTagsMustBeExactlyTheWantedOnes) {
  struct Case {
    std::vector<std::string> tags;
    std::string_view type;
    bool match;
  };
  // Only tags beginning with lowercase "search-" count, and they are compared as a set. For
  // "service", "network" is ignored, an added "search-location" spoils the match and a repeated
  // "search-service" does not. "protocol" needs both of its tags, while "title" wants none and so
  // refuses a list holding "search-ip".
  const Case cases[] = {
      {{"search-service", "network"}, "service", true},
      {{"search-service", "search-location"}, "service", false},
      {{"search-protocol"}, "protocol", false},
      {{"search-protocol", "search-transport"}, "protocol", true},
      {{"network", "core"}, "title", true},
      {{}, "title", true},
      {{"search-ip"}, "title", false},
      {{"Search-service"}, "service", false},
      {{"Search-service"}, "title", true},
      {{"search-service", "search-service"}, "service", true},
      {{"search-conversation"}, "conversation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tags) + " / " + std::string(c.type));
    EXPECT_EQ(tagsMatch(c.tags, searchTypeTags(c.type)), c.match);
  }
}

TEST(searchValueParts, CutsOnlyMultiTagTypes) {
  using parts = std::optional<std::vector<std::string>>;
  struct Case {
    std::string_view type;
    std::string_view value;
    parts want;
  };
  // A protocol value is cut at the first dot only, so "a.b.c" gives "a" and "b.c". An empty part
  // on either side is kept, but a missing dot gives nullopt. "service" and "ip" values stay whole,
  // dots included.
  const Case cases[] = {
      {"protocol", "tcp.http", parts({"tcp", "http"})},
      {"protocol", "a.b.c", parts({"a", "b.c"})},
      {"protocol", "tcp.", parts({"tcp", ""})},
      {"protocol", ".dns", parts({"", "dns"})},
      {"protocol", "http", std::nullopt},
      {"service", "web.shop", parts({"web.shop"})},
      {"ip", "10.0.0.1_x", parts({"10.0.0.1_x"})},
      {"title", "net", std::nullopt},
      {"", "net", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + std::string(c.value));
    EXPECT_EQ(searchValueParts(c.type, c.value), c.want);
  }
}

TEST(joinResults, AbsentOnlyWhenFirstAbsentAndSecondEmpty) {
  const std::vector<Dashboard> one{Dashboard{.Title = "x"}};
  EXPECT_EQ(joinResults(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(joinResults(std::nullopt, std::vector<Dashboard>{}), std::nullopt);
  // A present first list keeps the result present even when nothing is in it, so the order of the
  // arguments matters.
  EXPECT_THAT(joinResults(std::vector<Dashboard>{}, std::nullopt), Optional(ElementsAre()));
  EXPECT_THAT(joinResults(std::nullopt, one), Optional(one));
  EXPECT_EQ(keepStarred(std::nullopt), std::nullopt);
  // The only entry is unstarred and gets filtered out, yet the list stays present; only an absent
  // input gives an absent result.
  EXPECT_THAT(keepStarred(one), Optional(ElementsAre()));
}

// A source that answers from a function and records the types it was asked for.
class fakeSource final : public SearchService {
 public:
  using answer = std::function<base::result<dashboardList>(const SearchCriteria&)>;
  // The log is held by reference and must outlive the source.
  fakeSource(std::string name, std::vector<std::string>& calls, answer fn)
      : name_(std::move(name)), calls_(calls), fn_(std::move(fn)) {}
  // The coroutine keeps references to its arguments, so they must live until the task has
  // finished. Temporaries passed inside a syncWait expression do, as they last until that full
  // expression ends.
  host::task<base::result<dashboardList>> Search(const host::request&,
                                                 const SearchCriteria& c) const override {
    // Logged before fn_ runs, so a source that answers with an error still shows up in the log.
    calls_.push_back(name_ + ":" + c.SearchType);
    co_return fn_(c);
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  answer fn_;
};

Dashboard entry(std::string title, bool starred = false) {
  return Dashboard{.Title = std::move(title), .IsStarred = starred};
}

std::vector<std::string> titles(const dashboardList& l) {
  std::vector<std::string> out;
  if (l) {
    for (const auto& d : *l) out.push_back(d.Title);
  }
  return out;
}

// The fakes inside repo refer to calls, so calls is declared first: it is built before repo and
// destroyed after it.
struct repoFixture {
  std::vector<std::string> calls;
  DashboardRepository repo;
  repoFixture(fakeSource::answer grafana, fakeSource::answer scene)
      : repo(NewSearchService(std::make_unique<fakeSource>("grafana", calls, std::move(grafana)),
                              std::make_unique<fakeSource>("scene", calls, std::move(scene)))) {}
};

// Makes an answer with one entry per search value, titled by prefix, type and value: typed("g:")
// asked for service "a" gives "g:service=a". Without values the answer is an absent list, not an
// empty one.
fakeSource::answer typed(std::string prefix, bool starred = false) {
  return [prefix, starred](const SearchCriteria& c) -> base::result<dashboardList> {
    std::vector<Dashboard> out;
    for (const auto& v : c.SearchValues)
      out.push_back(entry(prefix + c.SearchType + "=" + v, starred));
    if (out.empty()) return dashboardList();
    return dashboardList(out);
  };
}

TEST(DashboardRepository, SearchAsksGrafanaFirstAndListsScenesFirst) {
  repoFixture f(typed("g:"), typed("s:"));
  SearchCriteria c{.SearchType = "service", .SearchValues = {"a", "b"}};
  auto res = host::syncWait(f.repo.Search(host::request{}, c));
  ASSERT_TRUE(res.ok());
  EXPECT_THAT(f.calls, ElementsAre("grafana:service", "scene:service"));
  EXPECT_THAT(titles(*res),
              ElementsAre("s:service=a", "s:service=b", "g:service=a", "g:service=b"));
}

TEST(DashboardRepository, FirstSourceErrorEndsTheSearchUnchanged) {
  auto fail = [](const SearchCriteria&) -> base::result<dashboardList> {
    return base::newError("grafana API returned status 401");
  };
  {
    repoFixture f(fail, typed("s:"));
    auto res =
        host::syncWait(f.repo.Search(host::request{}, SearchCriteria{.SearchType = "service"}));
    EXPECT_EQ(res.err().text(), "grafana API returned status 401");
    // The scene source is not asked once grafana has failed.
    EXPECT_THAT(f.calls, ElementsAre("grafana:service"));
  }
  {
    repoFixture f(fail, typed("s:"));
    auto res = host::syncWait(
        f.repo.OpenSearch(host::request{}, {}, {{"location", {"x"}}, {"service", {"y"}}}));
    EXPECT_EQ(res.err().text(), "grafana API returned status 401");
    // The error on the first entry stops both the scene search for "location" and the whole
    // "service" entry.
    EXPECT_EQ(f.calls.size(), 1u);
  }
  {
    // Without entries scene is asked first, so its failure is the one that keeps grafana from
    // being asked.
    repoFixture f(typed("g:"), fail);
    auto res = host::syncWait(f.repo.OpenSearch(host::request{}, {}, {}));
    EXPECT_FALSE(res.ok());
    EXPECT_THAT(f.calls, ElementsAre("scene:"));
  }
}

TEST(DashboardRepository, OpenSearchGroupsScenesBeforeGrafanaAcrossTypes) {
  repoFixture f(typed("g:"), typed("s:"));
  auto res = host::syncWait(
      f.repo.OpenSearch(host::request{}, {}, {{"location", {"x"}}, {"service", {"y"}}}));
  ASSERT_TRUE(res.ok());
  EXPECT_THAT(f.calls, ElementsAre("grafana:location", "scene:location", "grafana:service",
                                   "scene:service"));
  // Results are gathered in two groups across the entries, so "s:service=y" comes before
  // "g:location=x" although it was found later.
  EXPECT_THAT(titles(*res),
              ElementsAre("s:location=x", "s:service=y", "g:location=x", "g:service=y"));
}

TEST(DashboardRepository, OpenSearchPresence) {
  auto nothing = [](const SearchCriteria&) -> base::result<dashboardList> {
    return dashboardList();
  };
  {
    // Without entries: scenes are asked first with the criteria unchanged; nothing found is null.
    repoFixture f(nothing, nothing);
    auto res = host::syncWait(f.repo.OpenSearch(host::request{}, {.QueryString = "foo=1"}, {}));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(*res, std::nullopt);
    EXPECT_THAT(f.calls, ElementsAre("scene:", "grafana:"));
  }
  {
    // With an entry, an empty answer is still a present list.
    repoFixture f(nothing, nothing);
    auto res = host::syncWait(f.repo.OpenSearch(host::request{}, {}, {{"service", {"zzz"}}}));
    ASSERT_TRUE(res.ok());
    EXPECT_THAT(*res, Optional(ElementsAre()));
  }
}

TEST(DashboardRepository, OpenSearchFavouritesFilterOnlyScenes) {
  // Grafana filters its own entries by the forwarded "starred"; unstarred Grafana entries that
  // reach us stay.
  repoFixture f(typed("g:", false), typed("s:", false));
  SearchCriteria c{.QueryString = "service=y&starred=true", .SearchFavorites = true};
  auto res = host::syncWait(f.repo.OpenSearch(host::request{}, c, {{"service", {"y"}}}));
  ASSERT_TRUE(res.ok());
  // Both sources gave one unstarred entry: "s:service=y" is filtered out and "g:service=y" is
  // kept.
  EXPECT_THAT(titles(*res), ElementsAre("g:service=y"));
}

}  // namespace
}  // namespace plugin::v1
