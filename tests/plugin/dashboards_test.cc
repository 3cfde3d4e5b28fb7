/*
 * Covers the way from a dashboard and a set of label values to the JSON of a search result. Tags
 * decide whether a dashboard belongs to a label type, applyTagValues puts the values into its
 * link, and dashboardSearch returns finished copies. matchDashboards and dashboardMatcher give
 * light matches instead, which point to the dashboard, labels, parsed link and pre-written parts,
 * so those must outlive the matches. The copying, link-parsing path serves as the reference: the
 * shortcuts must produce identical bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "plugin/constants.h"
#include "plugin/dashboard_json.h"
#include "plugin/dashboard_links.h"
#include "plugin/dashboard_match.h"
#include "plugin/dashboard_matcher.h"
#include "plugin/dashboard_record.h"
#include "plugin/dashboard_search.h"
#include "plugin/scene_db.h"
#include "support/go_vectors.h"

namespace plugin {
namespace {

Dashboard dash(std::string uid, std::string url, std::vector<std::string> tags,
               std::string type = "dash-db") {
  Dashboard d;
  d.UID = std::move(uid);
  // Copied from d.UID, because uid has already been moved from. Tests that look at the title
  // therefore see the UID.
  d.Title = d.UID;
  d.URL = std::move(url);
  d.Type = std::move(type);
  d.Tags = std::move(tags);
  return d;
}

// The result refers to the entry in what sceneDashboards() returns, without a copy. An unknown uid
// throws, so a misspelt name stops the test instead of giving it an empty record.
const Dashboard& scene(std::string_view uid) {
  for (const auto& d : sceneDashboards()) {
    if (d.UID == uid) return d;
  }
  throw std::runtime_error("no scene " + std::string(uid));
}

std::string toJSON(const Dashboard& d) {
  std::string out;
  base::jsonWriter w(out);
  writeDashboard(w, d);
  return out;
}

// Only tags starting with "search-" count, and duplicates count once. For "protocol" the set is
// search-protocol and search-transport together, so search-transport alone fails, while "net" and
// "x" beside the pair do no harm. A bare "search-" is a search tag too and spoils the match.
TEST(tagsMatched, SearchTagsMustEqualTheTypeTagsAsASet) {
  struct {
    std::vector<std::string> tags;
    std::string type;
    bool want;
  } cases[] = {
      {{"search-service"}, "service", true},
      {{"search-service", "search-service", "web"}, "service", true},
      {{"search-service", "search-location"}, "service", false},
      {{"search-service", "search-location"}, "location", false},
      {{"search-transport"}, "protocol", false},
      {{"search-protocol", "search-transport", "net", "x"}, "protocol", true},
      {{"search-Service"}, "service", false},
      {{"search-"}, "service", false},
      {{"service"}, "service", false},
      {{"service", "other"}, "title", true},  // no type tags: no search tag may be present
      {{"search-ip"}, "title", false},
      {{}, "ip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tags) + " " + c.type);
    EXPECT_EQ(tagsMatched(dash("u", "/d/u", c.tags), tagsByType(c.type)), c.want);
  }
}

TEST(zeroSearchTags, CaseSensitivePrefix) {
  EXPECT_TRUE(zeroSearchTags(dash("u", "/", {"service", "Search-service"})));
  // The prefix by itself, with nothing after it, is enough to count as a search tag.
  EXPECT_FALSE(zeroSearchTags(dash("u", "/", {"a", "search-"})));
}

// In Grafana links the labels are appended as var-<name> after the link's own query and before the
// fragment: /d/x#frag with service=web gives /d/x?var-service=web#frag. Several labels come out in
// key order, so protocol precedes transport. Scene links instead have their placeholders replaced
// where they stand; one without a label, such as ${protocol}, remains as it is. A broken escape
// like %zz, a control character or the type "folder" makes the fill fail.
TEST(applyTagValues, FillsGrafanaLinksAndScenePlaceholders) {
  struct {
    Dashboard d;
    tagMap labels;
    bool ok;
    std::string url;
  } cases[] = {
      {dash("a", "/d/abc/web-overview?orgId=1", {}),
       {{"service", "web api"}},
       true,
       "/d/abc/web-overview?orgId=1&var-service=web+api"},
      {dash("p", "/d/p1/proto", {}),
       {{"transport", "tcp"}, {"protocol", "http"}},
       true,
       "/d/p1/proto?var-protocol=http&var-transport=tcp"},
      {dash("s", "/d/s", {}), {{"service", "a/b:c"}}, true, "/d/s?var-service=a%2Fb%3Ac"},
      {dash("f", "/d/x#frag", {}), {{"service", "web"}}, true, "/d/x?var-service=web#frag"},
      {dash("bad", "/d/%zz", {}), {{"service", "web"}}, false, ""},
      {dash("ctl", "/d/a\x01", {}), {{"service", "web"}}, false, ""},
      {scene("protocol-details"),
       {{"transport", "tcp"}, {"protocol", "http"}},
       true,
       "/graph-engine/a/ostrand-lumenodeck-app/all-protocols/protocol/drilldown"
       "?var-transport=tcp&var-protocol=http"},
      {scene("endpoint-details"),
       {{"ip", "fe80::1"}},
       true,
       "/graph-engine/a/ostrand-lumenodeck-app/endpoint?var-endpoint=fe80%3A%3A1"},
      {scene("protocol-details"),
       {{"transport", "udp"}},
       true,
       "/graph-engine/a/ostrand-lumenodeck-app/all-protocols/protocol/drilldown"
       "?var-transport=udp&var-protocol=${protocol}"},
      {dash("o", "/d/o", {}, "folder"), {{"service", "web"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.URL);
    Dashboard out;
    ASSERT_EQ(applyTagValues(c.d, c.labels, out), c.ok);
    // Checked for failures as well: the URL of a fresh output stays empty then.
    EXPECT_EQ(out.URL, c.url);
    if (c.ok) {
      EXPECT_EQ(out.UID, c.d.UID);
    }
    // The same through the link parsed once per list.
    const linkTemplate link = makeLinkTemplate(c.d);
    Dashboard fast;
    ASSERT_EQ(applyTagValues(c.d, c.labels, fast, &link), c.ok);
    EXPECT_EQ(fast.URL, c.url);
    if (c.ok) {
      EXPECT_EQ(fast.UID, c.d.UID);
    }
  }
}

TEST(applyTagValues, ALinkParsedOnceFillsAsGoDoes) {
  // Every link of the reference vectors, filled with "web api" as Go fills it.
  std::size_t n = 0;
  for (auto v : testsupport::goVectors("link_with_var_service_web_api").get_array()) {
    const std::string raw = testsupport::fromHex(std::string_view(v["in_hex"]));
    SCOPED_TRACE(raw);
    const Dashboard d = dash("v", raw, {});
    const linkTemplate link = makeLinkTemplate(d);
    Dashboard out;
    const bool ok = applyTagValues(d, {{"service", "web api"}}, out, &link);
    bool wantErr = false;
    // A vector without an "error" field leaves wantErr false and counts as one that must succeed.
    // Those expecting an error skip the count below.
    if (v["error"].get(wantErr) == simdjson::SUCCESS && wantErr) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(out.URL, std::string_view(v["out"]));
    ++n;
  }
  // Without this the test would pass on an empty vector list, as the loop would have nothing to
  // check.
  EXPECT_GT(n, 10u);
  // Label sets the vectors do not hold, against the fill that parses the link each time.
  for (const char* url : {"/d/q?", "/d/e?a=1", "/d/n", "http://u:p@h/x?b=2#f", "/d/%E2%82%AC/x"}) {
    for (const tagMap& labels : std::vector<tagMap>{
             {}, {{"service", ""}}, {{"transport", "tcp"}, {"protocol", "a&b=c#d"}}}) {
      SCOPED_TRACE(std::string(url) + " with " + std::to_string(labels.size()) + " labels");
      const Dashboard d = dash("v", url, {});
      const linkTemplate link = makeLinkTemplate(d);
      Dashboard slow, fast;
      // Both calls must agree on success or failure before the links are compared, and they write
      // to separate outputs, so neither sees the other's result.
      ASSERT_EQ(applyTagValues(d, labels, fast, &link), applyTagValues(d, labels, slow));
      EXPECT_EQ(fast.URL, slow.URL);
    }
  }
}

TEST(applyTagValues, LeavesTheInputUnchanged) {
  Dashboard d = scene("service-details");
  Dashboard out;
  ASSERT_TRUE(applyTagValues(d, {{"service", "web"}}, out));
  // d is a copy, so it is compared with a fresh look at the scene; the next line makes sure that
  // the fill really changed something.
  EXPECT_EQ(d.URL, scene("service-details").URL);
  EXPECT_NE(out.URL, d.URL);
}

TEST(dashboardSearch, OneResultPerDashboardAndLabelSetInOrder) {
  std::vector<Dashboard> list = {
      dash("a", "/d/a", {"search-service"}),
      dash("b", "/d/b", {"search-location"}),
      dash("c", "/d/%zz", {"search-service"}),  // unparsable: skipped
      dash("d", "/d/d?x=1", {"search-service", "net"}),
  };
  // Two label sets on two usable dashboards give four results: b has a tag of another type and the
  // link of c does not parse. The order is by dashboard first, then by label set, so both results
  // of a precede those of d.
  auto got = dashboardSearch(list, "service", {{{"service", "web"}}, {{"service", "db"}}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].URL, "/d/a?var-service=web");
  EXPECT_EQ(got[1].URL, "/d/a?var-service=db");
  EXPECT_EQ(got[2].URL, "/d/d?x=1&var-service=web");
  EXPECT_EQ(got[3].URL, "/d/d?x=1&var-service=db");
  EXPECT_EQ(got[1].QueryMatchType, "service");
  EXPECT_THAT(got[1].QueryMatchValues, testing::ElementsAre(testing::Pair("service", "db")));
  // "title" has no type tags, so it accepts dashboards without search tags, and the four listed
  // here each have one.
  EXPECT_TRUE(dashboardSearch(list, "title", {{{"service", "web"}}}).empty());
}

TEST(matchDashboards, MatchesReferToTheirDashboardAndWriteItsBytes) {
  Dashboard withFolder = dash("f", "/d/f#top", {"search-service"});
  withFolder.FolderUID = "fu";
  withFolder.FolderTitle = "Folder \"one\" <&>";
  withFolder.Tags.push_back("team\u2028");
  withFolder.Slug = "s";
  withFolder.IsStarred = true;
  std::vector<Dashboard> list = {dash("a", "/d/a", {"search-service"}), withFolder,
                                 dash("b", "/d/b", {"search-location"})};
  std::vector<tagMap> sets = {{{"service", "web <1>"}}, {}};
  std::vector<dashboardMatch> matches;
  // a and f match and there are two label sets, so this records four matches in the order a, a, f,
  // f. The empty set still gives a match, with the link as it was.
  matchDashboards(list, "service", "service", sets, nullptr, nullptr, matches);
  // A title match keeps the link and carries the title as its value.
  dashboardMatch& byTitle = matches.emplace_back();
  byTitle.dashboard = &list[2];
  byTitle.matchType = "title";
  const tagMap titleLabel{{"title", list[2].Title}};
  byTitle.labels = &titleLabel;

  ASSERT_EQ(matches.size(), 5u);
  EXPECT_EQ(matches[0].dashboard, &list[0]) << "a match points to the listed dashboard";
  EXPECT_EQ(matches[0].labels, &sets[0]);
  EXPECT_EQ(matches[1].matchType, "") << "an empty label set records no match";
  EXPECT_EQ(matches[2].url(), "/d/f?var-service=web+%3C1%3E#top");
  EXPECT_EQ(matches[4].url(), "/d/b");
  auto written = [](const std::vector<Dashboard>& records) {
    std::string out;
    base::jsonWriter w(out);
    writeDashboards(w, records);
    return out;
  };
  std::vector<Dashboard> searched = dashboardSearch(list, "service", sets);
  searched.push_back(toDashboard(byTitle));
  EXPECT_EQ(written(toDashboards(matches)), written(searched));
  // Written straight from the record, from its pre-written parts, or from a copy: the same bytes,
  // also as elements of one array.
  std::vector<dashboardJSON> parts;
  // Parts are kept in list order, so a match finds its own by the distance of its dashboard
  // pointer from list.data().
  for (const Dashboard& d : list) parts.push_back(writeDashboardParts(d));
  std::string direct, fromParts, copied;
  base::jsonWriter a(direct), b(fromParts), c(copied);
  a.beginArray();
  b.beginArray();
  c.beginArray();
  for (dashboardMatch& m : matches) {
    // This write has to come before m.written is set, or the direct form would no longer be
    // tested. Writing into three arrays also compares the commas between elements.
    writeDashboard(a, m);
    m.written = &parts[m.dashboard - list.data()];
    writeDashboard(b, m);
    writeDashboard(c, toDashboard(m));
  }
  a.endArray();
  b.endArray();
  c.endArray();
  EXPECT_EQ(direct, copied);
  EXPECT_EQ(fromParts, copied);

  // With each link parsed once, a filled link is written out only when its match is: the same
  // bytes, and the same records.
  std::vector<linkTemplate> links;
  for (const Dashboard& d : list) links.push_back(makeLinkTemplate(d));
  std::vector<dashboardMatch> deferred;
  matchDashboards(list, "service", "service", sets, nullptr, &links, deferred);
  ASSERT_EQ(deferred.size(), 4u);
  // A match with a link set has not had its URL put together yet; url() does that on request.
  EXPECT_NE(deferred[2].link, nullptr);
  EXPECT_EQ(deferred[2].url(), "/d/f?var-service=web+%3C1%3E#top");
  std::string later;
  base::jsonWriter d(later);
  d.beginArray();
  for (dashboardMatch& m : deferred) {
    m.written = &parts[m.dashboard - list.data()];
    writeDashboard(d, m);
  }
  // deferred holds the four service matches only, so the title match is added from the earlier
  // vector to make the two texts comparable.
  writeDashboard(d, matches[4]);
  d.endArray();
  EXPECT_EQ(later, copied);
  EXPECT_EQ(written(toDashboards(deferred)), written(dashboardSearch(list, "service", sets)));
}

// Label sets made one at a time in the matcher's scratch map, as a request's values are.
class madeSets final : public labelSetList {
 public:
  // Keeps a reference to the sets, which must outlive this object.
  explicit madeSets(const std::vector<tagMap>& sets) : sets_(sets) {}
  std::size_t size() const override { return sets_.size(); }
  // Returns the scratch map itself, so a later call with the same scratch overwrites the set
  // returned before. A matcher using this list cannot hold on to the address of an earlier set.
  const tagMap& at(std::size_t j, tagMap& scratch) const override {
    scratch = sets_[j];
    return scratch;
  }

 private:
  const std::vector<tagMap>& sets_;
};

TEST(dashboardMatcher, GivesTheResultsOfTheSearchOneAtATime) {
  // A scene page, a link to fill, a link that does not parse (no results), one that does not fit.
  std::vector<Dashboard> list = {
      scene("service-details"), dash("a", "/d/a?orgId=1#top", {"search-service"}),
      dash("bad", "/d/%zz", {"search-service"}), dash("loc", "/d/loc", {"search-location"})};
  // More sets than a matcher keeps the text of, so that later sets write theirs as they go.
  std::vector<tagMap> sets;
  // Two sets more than the limit, plus the empty one below, so the matcher has to go on after its
  // kept texts run out. The number in front makes the values distinct, so results in the wrong
  // order would be noticed.
  for (std::size_t i = 0; i < maxKeptLabelTexts + 2; ++i) {
    sets.push_back({{"service", std::to_string(i) + " <&\"\xe2\x80\xa8"}});
  }
  sets.push_back({});
  // These three run parallel to list: entry i belongs to list[i].
  std::vector<std::uint8_t> masks;
  std::vector<linkTemplate> links;
  std::vector<dashboardJSON> parts;
  for (const Dashboard& d : list) {
    masks.push_back(searchTypeMask(d));
    links.push_back(makeLinkTemplate(d));
    parts.push_back(writeDashboardParts(d));
  }
  std::string want;
  base::jsonWriter wantJSON(want);
  writeDashboards(wantJSON, dashboardSearch(list, "service", sets));

  auto drain = [](dashboardMatcher& matcher) {
    std::string out;
    base::jsonWriter w(out);
    w.beginArray();
    std::size_t given = 0;
    // Taken before the first next(), because the bound shrinks as matches are handed out and must
    // be 0 at the end.
    const std::size_t bound = matcher.bound();
    // m is reused from one call to the next, and its labels may live in the matcher's scratch map.
    // It is therefore written at once and not collected for later.
    for (dashboardMatch m; matcher.next(m); ++given) writeDashboard(w, m);
    w.endArray();
    EXPECT_LE(given, bound);
    EXPECT_EQ(matcher.bound(), 0u);
    dashboardMatch spare;
    EXPECT_FALSE(matcher.next(spare));
    return out;
  };
  std::vector<labelsJSON> texts;
  dashboardMatcher fast(list, "service", "service", sets, &masks, &links, &parts, &texts);
  // Three of the four dashboards have the tags for "service". The one with the broken link is
  // among them although it yields nothing, so the bound is an upper limit: 3 * sets.size() against
  // 2 * sets.size() results.
  EXPECT_EQ(fast.bound(), 3 * sets.size());
  EXPECT_TRUE(drain(fast) == want) << "written from the pre-written parts";
  EXPECT_EQ(texts.size(), maxKeptLabelTexts);
  const madeSets made(sets);
  // Passes no masks, links, parts or texts, so the matcher must work out tags and links itself and
  // still give the same bytes.
  dashboardMatcher plain(list, "service", "service", made, nullptr, nullptr);
  EXPECT_TRUE(drain(plain) == want) << "sets made one at a time, no parts";
}

TEST(matchDashboards, LabelPartsWrittenOnceWriteTheSameBytes) {
  // Links whose pieces need escaping in JSON (own queries with '&', '<', U+2028 and an invalid
  // byte; a fragment), and label sets of one and several labels whose values need both escapes.
  std::vector<Dashboard> list;
  for (const char* url : {"/d/q?", "/d/e?a=1&b=<2>", "/d/n", "http://u:p@h/x?b=2#f&g",
                          "/d/%E2%82%AC/x?\xe2\x80\xa8=\xff", "/d/%zz", "/d/o?x=1\xe2"}) {
    // Both tags are needed for a "protocol" match. The last link ends in a lone \xe2, an
    // unfinished UTF-8 sequence right where label text may follow, so escaping piece by piece has
    // to equal escaping the whole link.
    list.push_back(dash("v", url, {"search-protocol", "search-transport"}));
  }
  const std::vector<tagMap> sets = {
      {{"protocol", "http"}, {"transport", "tcp"}},
      {{"protocol", "a&b=c#d <\"x\">"}, {"transport", "\xe2\x80\xa8\xff"}},
      {}};
  std::vector<linkTemplate> links;
  std::vector<dashboardJSON> parts;
  for (const Dashboard& d : list) {
    links.push_back(makeLinkTemplate(d));
    parts.push_back(writeDashboardParts(d));
  }
  std::vector<labelsJSON> texts;
  std::vector<dashboardMatch> matches;
  matchDashboards(list, "protocol", "protocol", sets, nullptr, &links, matches, &texts);
  ASSERT_EQ(texts.size(), sets.size());
  ASSERT_FALSE(matches.empty());
  // The match points into texts, so that vector must not grow or go away while the matches are
  // being written.
  EXPECT_EQ(matches[0].labelText, &texts[0]);
  std::string fromParts, copied;
  base::jsonWriter a(fromParts), b(copied);
  a.beginArray();
  b.beginArray();
  for (dashboardMatch& m : matches) {
    m.written = &parts[m.dashboard - list.data()];
    writeDashboard(a, m);
    // toDashboard() builds the full record and link, which makes this the reference for the parts
    // written above.
    writeDashboard(b, toDashboard(m));
  }
  a.endArray();
  b.endArray();
  EXPECT_EQ(fromParts, copied);
}

TEST(readFlexibleBool, LenientForms) {
  struct {
    std::string raw;
    bool want;
  } cases[] = {{"true", true},   {"\"TRUE\"", true}, {"1", true},        {"\"1\"", true},
               {"false", false}, {"0", false},       {"\"yes\"", false}, {"2", false},
               {"null", false},  {"1.0", false},     {"\"\"", false},    {"{}", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Starts as the opposite of the expected value, so a call that leaves v alone fails the case,
    // also for "null" and "{}".
    bool v = !c.want;
    readFlexibleBool(v, c.raw);
    EXPECT_EQ(v, c.want);
  }
}

TEST(JsonDashboard, ReadsGrafanaHitsLeniently) {
  std::vector<JsonDashboard> list;
  // The second hit has an upper-case key, a null tag list and a number for isStarred that is
  // neither 0 nor 1; it must still be read, as not starred. The unknown "extra" in the first is
  // skipped.
  base::error err = base::unmarshalJSONArray(
      R"([{"id":7,"uid":"u1","title":"Net","url":"/d/u1/net","type":"dash-db","tags":["a"],
           "isStarred":"1","folderId":3,"folderUid":"f","sortMeta":0,"extra":{"x":[1]}},
          {"UID":"u2","isStarred":2,"tags":null}])",
      list, jsonDashboardSpec(), "[]plugin.JsonDashboard");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, 7);
  EXPECT_TRUE(list[0].IsStarred);
  EXPECT_EQ(list[0].FolderUID, "f");
  EXPECT_EQ(list[1].UID, "u2");
  EXPECT_FALSE(list[1].IsStarred);

  err = base::unmarshalJSONArray(R"({"uid":"x"})", list, jsonDashboardSpec(),
                                 "[]plugin.JsonDashboard");
  EXPECT_EQ(err.text(),
            "json: cannot unmarshal object into Go value of type []plugin.JsonDashboard");
}

TEST(Dashboard, JSONFormOmitsEmptyFieldsButNeverTags) {
  Dashboard d = toDashboard(JsonDashboard{
      .UID = "u<1>", .Title = "A & B", .URL = "/d/u", .Type = "dash-db", .IsStarred = true});
  EXPECT_EQ(toJSON(d),
            R"({"uid":"u\u003c1\u003e","title":"A \u0026 B","url":"/d/u","type":"dash-db",)"
            R"("tags":[],"isStarred":true})");
  Dashboard s;
  ASSERT_TRUE(applyTagValues(scene("service-details"), {{"service", "web"}}, s));
  // Filling the link does not record why the dashboard matched, so the type and values are set in
  // a second step.
  setQueryMatch(s, "service", {{"service", "web"}});
  EXPECT_EQ(
      toJSON(s),
      R"({"uid":"service-details","title":"Service Details",)"
      R"("url":"/graph-engine/a/ostrand-lumenodeck-app/all-services/service/drilldown?var-service=web",)"
      R"("type":"scene-db","tags":["search-service"],"isStarred":false,)"
      R"("queryMatchType":"service","queryMatchValues":{"service":"web"},)"
      R"("parentTitle":"All Services","parentUrl":"/graph-engine/a/ostrand-lumenodeck-app/all-services",)"
      R"("description":"Browse service details"})");
}

TEST(constants, TablesHoldTheirFixedEntries) {
  // Exact counts, so adding or removing an entry of these tables means changing the number here
  // too.
  EXPECT_EQ(excludedDashboardUIDs().size(), 55u);
  EXPECT_TRUE(isExcludedDashboardUID("tbst_ip_service_conv"));
  EXPECT_FALSE(isExcludedDashboardUID("TBST_IP_SERVICE_CONV"));
  EXPECT_EQ(sceneDashboards().size(), 9u);
  EXPECT_EQ(detailsDashboardUIDs("monitoring_point"),
            std::vector<std::string>{"monitoring-point-details"});
  EXPECT_TRUE(detailsDashboardUIDs("title").empty());
  for (const auto& d : getSceneDashboards()) {
    EXPECT_EQ(d.Type, "scene-db");
    EXPECT_FALSE(d.Tags.empty());
  }
}

TEST(searchTypeMask, AgreesWithTagsMatchedForEveryLabelType) {
  const std::vector<std::vector<std::string>> tagSets = {
      {},
      {"net"},
      {"search-service"},
      {"search-service", "net"},
      {"search-service", "search-location"},
      {"search-transport", "search-protocol"},
      {"search-protocol"},
      {"search-ip"},
      {"search-monitoring_point", "search-monitoring_point"},
      {"Search-service"},
  };
  // The order is part of the check: bit i of the mask stands for types[i]. For example
  // {"search-service"} sets bit 1 alone among these five, and the protocol pair sets bit 4.
  // "title" has no bit here.
  const char* types[] = {"ip", "service", "location", "monitoring_point", "protocol"};
  for (const auto& tags : tagSets) {
    Dashboard d;
    d.Tags = tags;
    const std::uint8_t mask = searchTypeMask(d);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(types[i]) + " on " + ::testing::PrintToString(tags));
      // The shift binds tighter than &, so this takes bit i of the mask.
      EXPECT_EQ((mask >> i & 1u) != 0, tagsMatched(d, tagsByType(types[i])));
    }
  }
}

}  // namespace
}  // namespace plugin
