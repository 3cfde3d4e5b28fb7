/*
 * Pins down the behaviour of the v1 search routes, from query parsing through the request sent to
 * Grafana to the exact bytes of the answer. The first tests call the parsers and encoders
 * directly. The legacyRoutes fixture then registers a real handler on a router, sends requests
 * through call and inspects both the recorded answer and what the fake Grafana received. The fake
 * keeps its requests for the length of a test, so tests with several calls compare against the
 * count taken before each one. The last two tests do without the fake, to reach the failures of
 * connecting and of creating the client.
 */
#include "plugin/v1/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/legacy_grafana.h"
#include "plugin/v1/json_search.h"

namespace plugin::v1 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

const std::string P = "/graph-engine/a/ostrand-lumenodeck-app";

// The query stays undecoded, so the cases can show how percent escapes, plus signs and malformed
// pairs are treated.
host::request get(std::string path, std::string rawQuery) {
  host::request r;
  r.method = "GET";
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  return r;
}

// Covers the single-type parser behind /search. A key counts only if a value is left after
// trimming, and the order of precedence is fixed rather than taken from the query string.
TEST(parseSearchCriteria, TypeComesFromTheFirstKeyWithAValue) {
  struct Case {
    std::string raw;
    std::string type;
    std::vector<std::string> values;
    std::string query;
    bool favorites;
  };
  const Case cases[] = {
      {"", "", {}, "", false},
      {"title=&service=web", "service", {"web"}, "", false},
      {"title=x&service=y", "title", {"x"}, "", false},
      {"query=x&title=y", "title", {"y"}, "x", false},
      {"query=%20net%20", "title", {"net"}, " net ", false},
      {"service=a&service=b", "service", {"a", "b"}, "", false},
      {"service=a,b", "service", {"a,b"}, "", false},
      {"service=+&service=%09x%0A", "service", {"x"}, "", false},
      {"protocol=tcp.http&ip=1.2.3.4", "ip", {"1.2.3.4"}, "", false},
      {"monitoring_point=mp&location=l", "location", {"l"}, "", false},
      {"conversation=x", "", {}, "", false},
      {"service=%zz&location=ok", "location", {"ok"}, "", false},
      {"starred=%20TRUE%20", "", {}, "", true},
      {"starred=1", "", {}, "", false},
      {"starred=yes", "", {}, "", false},
      {"starred=false&starred=true", "", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::result<SearchCriteria> got = parseSearchCriteria(get("/search", c.raw));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->SearchType, c.type);
    EXPECT_EQ(got->SearchValues, c.values);
    EXPECT_EQ(got->Query, c.query);
    EXPECT_EQ(got->SearchFavorites, c.favorites);
    EXPECT_EQ(got->Path, "/search");
    // The raw text is kept as received, blanks and bad escapes included.
    EXPECT_EQ(got->QueryString, c.raw);
  }
}

// Covers the parser behind /open-search, which keeps one entry for each typed key instead of
// choosing one. query serves as the title value only when title is missing or blank:
// "title=a&query=b" gives a, "query=b&title=+" gives b. Entries come out sorted by key, and
// conversation is accepted here although parseSearchCriteria ignores it.
TEST(parseOpenSearchCriteria, OneEntryPerTypedKey) {
  EXPECT_THAT(parseOpenSearchCriteria(get("/open-search", "title=a&query=b")),
              ElementsAre(Pair("title", ElementsAre("a"))));
  EXPECT_THAT(parseOpenSearchCriteria(get("/open-search", "query=b&title=+")),
              ElementsAre(Pair("title", ElementsAre("b"))));
  EXPECT_THAT(parseOpenSearchCriteria(get("/open-search", "service=a&location=b&conversation=c")),
              ElementsAre(Pair("conversation", ElementsAre("c")),
                          Pair("location", ElementsAre("b")), Pair("service", ElementsAre("a"))));
  // Neither an unknown key nor starred makes an entry, so the map can be empty for a non-empty
  // query.
  EXPECT_THAT(parseOpenSearchCriteria(get("/open-search", "foo=1&starred=true")), IsEmpty());
}

// The inputs are raw JSON tokens, so 1 and "1" are separate cases and both true. Anything
// unexpected, such as 2 or {}, reads as false and is not an error. This is wider than the starred
// query parameter, which does not accept "1".
TEST(FlexibleBool, TrueOnlyForOneTrueOrT) {
  struct Case {
    std::string_view raw;
    bool want;
  };
  const Case cases[] = {{"1", true},        {"true", true},     {"\"1\"", true},   {"\"T\"", true},
                        {"\"TRUE\"", true}, {"\"tRuE\"", true}, {"\"t\"", true},   {"0", false},
                        {"null", false},    {"2", false},       {"\"no\"", false}, {"false", false},
                        {"{}", false},      {"\"yes\"", false}, {"\"\"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parseFlexibleBool(c.raw).value, c.want);
  }
}

// Keys match in any case, such as "ID" and "TITLE", and unknown ones such as "extra" are skipped.
TEST(decodeJsonDashboards, ReadsLenientlyAndKeepsNullTagsApart) {
  auto got = decodeJsonDashboards(
      R"([{"ID":7,"uid":"u","TITLE":"t","tags":null,"isStarred":"T","folderId":3,"extra":{}},
          {"tags":[],"isStarred":1},{"tags":["a"],"isStarred":"no"}])");
  ASSERT_TRUE(got.ok()) << got.err().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, 7);
  EXPECT_EQ((*got)[0].Title, "t");
  // A null tags value must stay distinct from an empty list, because the encoder writes them back
  // as null and [].
  EXPECT_EQ((*got)[0].Tags, std::nullopt);
  EXPECT_TRUE((*got)[0].IsStarred.value);
  EXPECT_EQ((*got)[1].Tags, std::vector<std::string>{});
  EXPECT_TRUE((*got)[1].IsStarred.value);
  EXPECT_FALSE((*got)[2].IsStarred.value);

  EXPECT_TRUE(decodeJsonDashboards("null").ok());
  // Leniency ends at the types: an object instead of the array, a fraction for the integer id, a
  // number for the title and text that is no JSON are all refused.
  for (std::string_view bad : {"{}", "[{\"id\":1.5}]", "[{\"title\":3}]", "nope"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeJsonDashboards(bad).ok());
  }
}

// Fixes field order, escaping and the closing newline. A missing list is written as null and an
// empty one as []. The bare record shows which six fields are written even when empty; the others
// are left out until they hold a value.
TEST(encodeDashboards, LegacyFormByteForByte) {
  EXPECT_EQ(encodeDashboards(std::nullopt), "null\n");
  EXPECT_EQ(encodeDashboards(std::vector<Dashboard>{}), "[]\n");
  Dashboard bare;
  // Designated initialisers must follow the declaration order of Dashboard, so moving a field
  // there stops this from compiling.
  Dashboard full{.UID = "u",
                 .Title = "<T>",
                 .URL = "/d?a=1&b=2",
                 .Slug = "s",
                 .Type = "dash-db",
                 .Tags = std::vector<std::string>{"x"},
                 .IsStarred = true,
                 .QueryParamKey = "service",
                 .QueryParamValue = "web",
                 .ID = -1,
                 .URI = "db/s",
                 .FolderID = 2,
                 .FolderUID = "f",
                 .FolderTitle = "F",
                 .FolderURL = "/f",
                 .SortMeta = 9,
                 .ParentTitle = "PT",
                 .ParentURL = "/p",
                 .Description = "D"};
  EXPECT_EQ(
      encodeDashboards(std::vector<Dashboard>{bare, full}),
      R"([{"uid":"","title":"","url":"","type":"","tags":null,"isStarred":false},)"
      R"({"uid":"u","title":"\u003cT\u003e","url":"/d?a=1\u0026b=2","slug":"s","type":"dash-db",)"
      R"("tags":["x"],"isStarred":true,"queryParamKey":"service","queryParamValue":"web",)"
      R"("id":-1,"uri":"db/s","folderId":2,"folderUid":"f","folderTitle":"F","folderUrl":"/f",)"
      R"("sortMeta":9,"parentTitle":"PT","parentUrl":"/p","description":"D"}])"
      "\n");
}

// Here the names are those of the struct, capitals included, and empty or false fields are written
// too. There is no closing newline, unlike encodeDashboards. The map comes out sorted by key, ip
// before title, though title is given first.
TEST(criteriaJSON, UsesTheRecordFieldNames) {
  SearchCriteria c{.Path = "/search",
                   .QueryString = "service=a",
                   .SearchType = "service",
                   .SearchValues = {"a"}};
  EXPECT_EQ(criteriaJSON(c),
            R"({"Path":"/search","QueryString":"service=a","Query":"","SearchType":"service",)"
            R"("SearchValues":["a"],"SearchFavorites":false})");
  EXPECT_EQ(searchMapJSON({{"title", {"a"}}, {"ip", {"b", "c"}}}),
            R"({"ip":["b","c"],"title":["a"]})");
}

// Captures what a handler writes.
class recorder final : public host::responseWriter {
 public:
  host::headerMap& header() override { return headers; }
  // The first status wins and later ones are ignored.
  void writeHeader(int s) override {
    if (!wroteHeader) {
      wroteHeader = true;
      status = s;
    }
  }
  void write(std::string_view data) override {
    // A body without an explicit status means 200. After an earlier writeHeader this call changes
    // nothing.
    writeHeader(200);
    body += data;
  }
  std::string contentType() const { return host::headerValue(headers, "Content-Type"); }

  host::headerMap headers;
  int status = 200;
  bool wroteHeader = false;
  std::string body;
};

// The routes of one handler against a fake Grafana at 127.0.0.1:3000.
class legacyRoutes : public ::testing::Test {
 protected:
  // The fake is started before any request can be made. NewHandler takes no address, so the fake
  // has to sit on the fixed port that the handler uses.
  void SetUp() override {
    base::error err = grafana.start();
    ASSERT_FALSE(err) << err.text();
    handler = NewHandler();
    handler->RegisterRoutes(router);
  }

  // Runs the route to its end before returning, so the recorder holds the complete answer. A new
  // recorder is used for each call, while the handler and the fake carry on.
  recorder call(host::request r) {
    recorder w;
    host::syncWait(router.serve(w, r));
    return w;
  }
  recorder call(std::string path, std::string rawQuery) { return call(get(path, rawQuery)); }

  // Only for tests that have made exactly one call, since it expects a single recorded request. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value, and so has to
  // handle the empty list itself.
  std::string grafanaQuery() const {
    auto reqs = grafana.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? "" : reqs.back().rawQuery;
  }

  fakes::legacyGrafana grafana;
  std::unique_ptr<V1Handler> handler;
  host::router router;
};

TEST_F(legacyRoutes, GrafanaReceivesTheCallersQueryAndTypeParameters) {
  struct Case {
    std::string path;
    std::string raw;
    std::string sent;
  };
  // The caller's query goes first and unchanged, so "web%20shop" is not re-encoded, and the
  // parameters of the type are appended. A title adds query, most other types add one tag, and
  // protocol adds two. A lone query is sent once from /search, but /open-search appends it again,
  // giving "query=net&query=net".
  const Case cases[] = {
      {"/search", "service=web", "service=web&tag=search-service"},
      {"/search", "service=web%20shop", "service=web%20shop&tag=search-service"},
      {"/search", "protocol=tcp.http",
       "protocol=tcp.http&tag=search-transport&tag=search-protocol"},
      {"/search", "ip=10.1.2.3&limit=5", "ip=10.1.2.3&limit=5&tag=search-ip"},
      {"/search", "location=x", "location=x&tag=search-location"},
      {"/search", "monitoring_point=x", "monitoring_point=x&tag=search-monitoring_point"},
      {"/search", "title=net", "title=net&query=net"},
      {"/search", "title=a+b", "title=a+b&query=a+b"},
      {"/search", "query=net", "query=net"},
      {"/search", "starred=true", "starred=true"},
      {"/search", "", ""},
      {"/open-search", "conversation=c1", "conversation=c1&tag=search-conversation"},
      {"/open-search", "query=net", "query=net&query=net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.raw);
    // Requests pile up over the table, so each case checks that exactly one was added and looks at
    // the last.
    const size_t before = grafana.requests().size();
    recorder w = call(c.path, c.raw);
    EXPECT_EQ(w.status, 200) << w.body;
    auto reqs = grafana.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().path, "/api/search");
    EXPECT_EQ(reqs.back().rawQuery, c.sent);
  }
}

// Follows one request with a user through to Grafana: ordinary headers pass with all their values,
// and the identity headers are filled from the plugin user.
TEST_F(legacyRoutes, ForwardsCallerHeadersAndIdentity) {
  host::request r = get("/search", "service=web");
  r.headers["Cookie"] = {"grafana_session=abc"};
  // This length and the encoding below belong to the caller's connection. The outgoing request
  // needs its own: 999 would announce a body that a GET here does not have, and "identity" asks
  // Grafana for an uncompressed answer.
  r.headers["Content-Length"] = {"999"};
  r.headers["Accept-Encoding"] = {"gzip"};
  r.headers["X-Gate-Idp-Type"] = {"oidc"};
  r.headers["X-Custom"] = {"a", "b"};
  auto pc = std::make_shared<host::pluginContext>();
  pc->user = host::user{.login = "alice", .name = "Alice A", .email = "a@x", .role = "Editor"};
  r.ctx = r.ctx.withPlugin(pc);
  recorder w = call(r);
  ASSERT_EQ(w.status, 200) << w.body;
  auto reqs = grafana.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const fakes::recordedRequest& got = reqs[0];
  EXPECT_EQ(got.header("Cookie"), "grafana_session=abc");
  EXPECT_THAT(got.headers.at("X-Custom"), ElementsAre("a", "b"));
  EXPECT_EQ(got.header("Accept-Encoding"), "identity");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_NE(got.header("Content-Length"), "999");
  EXPECT_EQ(got.header("X-Gate-External-Id"), "alice");
  EXPECT_EQ(got.header("X-Gate-Display-Name"), "Alice A");
  EXPECT_EQ(got.header("X-Gate-Grafana-Role"), "Editor");
  // The idp type comes from the caller's header, as the plugin user has no such field set.
  EXPECT_EQ(got.header("X-Gate-Idp-Type"), "oidc");
  // Outside dev mode the user is named by headers alone, with no basic auth added.
  EXPECT_FALSE(got.headers.contains("Authorization"));
}

TEST_F(legacyRoutes, CallerNeverSuppliesTheIdentity) {
  // With no user, or a user without a login, the identity headers go out empty or not at all:
  // the caller's own never fill them. Its other headers still go through.
  struct Case {
    const char* name;
    std::shared_ptr<host::pluginContext> pc;
  };
  auto loginless = std::make_shared<host::pluginContext>();
  loginless->user = host::user{};
  const Case cases[] = {{"no plugin context", nullptr},
                        {"no user", std::make_shared<host::pluginContext>()},
                        {"user without a login", loginless}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = grafana.requests().size();
    // Two typed keys make two Grafana requests, so each case adds two and both are checked.
    host::request r = get("/open-search", "service=web&title=x");
    r.headers["X-Gate-External-Id"] = {"admin"};
    // The spelling varies on purpose: header names do not depend on case, so a filter on one exact
    // form would let these through.
    r.headers["x-gate-display-name"] = {"Admin"};
    r.headers["X-GATE-GRAFANA-ROLE"] = {"Admin"};
    r.headers["X-Custom"] = {"kept"};
    if (c.pc) r.ctx = r.ctx.withPlugin(c.pc);
    recorder w = call(r);
    ASSERT_EQ(w.status, 200) << w.body;
    auto reqs = grafana.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    for (size_t i = before; i < reqs.size(); ++i) {
      const fakes::recordedRequest& got = reqs[i];
      for (const char* h : {"X-Gate-External-Id", "X-Gate-Display-Name", "X-Gate-Grafana-Role"}) {
        EXPECT_EQ(got.header(h), "") << h;
      }
      EXPECT_EQ(got.header("X-Custom"), "kept");
    }
  }
}

TEST_F(legacyRoutes, NoIdentityHeadersWithoutPluginContext) {
  recorder w = call("/search", "service=web");
  ASSERT_EQ(w.status, 200);
  auto reqs = grafana.requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (const char* h :
       {"X-Gate-External-Id", "X-Gate-Display-Name", "X-Gate-Grafana-Role", "X-Gate-Idp-Type"}) {
    // Looks for the header itself, not its value, so an empty one would fail as well. This is
    // stricter than the test above.
    EXPECT_FALSE(reqs[0].headers.contains(h)) << h;
  }
}

// Traces full answers with one starred flag given as a string, and with entries that carry the
// tags of more than one type.
TEST_F(legacyRoutes, WorkedResultsByteForByte) {
  grafana.respond(200, R"([
    {"id":11,"uid":"abc","title":"Net","uri":"db/net","url":"/d/abc/net","slug":"net",
     "type":"dash-db","tags":["search-service","network"],"isStarred":false,"sortMeta":0},
    {"id":12,"uid":"xyz","title":"Other","url":"/d/xyz/other","type":"dash-db",
     "tags":["search-service","search-location"],"isStarred":true},
    {"id":13,"uid":"pro","title":"Proto","url":"/d/pro/p","type":"dash-db",
     "tags":["search-protocol","search-transport"],"isStarred":"1","folderId":4}
  ])");
  // Of the three entries only "abc" is left for a service search. "xyz" has the service tag too,
  // but also search-location, and does not appear; "pro" has other tags. The scene page comes
  // first. In links the value is written as web+shop, while queryParamValue keeps the plain "web
  // shop". sortMeta is 0 and so is left out.
  recorder w = call("/search", "service=web%20shop");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.contentType(), "application/json");
  EXPECT_EQ(
      w.body,
      R"([{"uid":"","title":"Service Details","url":")" + P +
          R"(/all-services/service/drilldown?var-service=web+shop","type":"scene-db",)"
          R"("tags":["search-service"],"isStarred":false,"queryParamKey":"service",)"
          R"("queryParamValue":"web shop","parentTitle":"All Services","parentUrl":")" +
          P +
          R"(/all-services","description":"Browse service details"},)"
          R"({"uid":"abc","title":"Net","url":"/d/abc/net?var-service=web+shop","slug":"net",)"
          R"("type":"dash-db","tags":["search-service","network"],"isStarred":false,)"
          R"("queryParamKey":"service","queryParamValue":"web shop","id":11,"uri":"db/net"}])"
          "\n");

  // The value is split at the dot: "tcp.dns" gives var-transport=tcp and var-protocol=dns, both on
  // the scene page and on "pro", which needs both of its search tags to match.
  w = call("/search", "protocol=tcp.dns");
  EXPECT_THAT(
      w.body,
      HasSubstr(R"("url":")" + P +
                R"(/all-protocols/protocol/drilldown?var-transport=tcp\u0026var-protocol=dns")"));
  EXPECT_THAT(w.body, HasSubstr(R"("url":"/d/pro/p?var-transport=tcp\u0026var-protocol=dns")"));
  // Grafana sent "1" as a string, and it comes out as a plain true.
  EXPECT_THAT(w.body, HasSubstr(R"("isStarred":true,"queryParamKey":"protocol")"));

  // A protocol value without "." fits nothing on either side.
  EXPECT_EQ(call("/search", "protocol=dns").body, "null\n");
}

// Contrasts a title search, which filters and marks its results, with an untyped one, which passes
// entries through without queryParamKey or queryParamValue.
TEST_F(legacyRoutes, TitleAndUntypedSearches) {
  grafana.respond(200, R"([{"uid":"a","title":"Net A","url":"/d/a","type":"dash-db","tags":["x"]},
                           {"uid":"b","title":"Svc","url":"/d/b","type":"dash-db","tags":["search-service"]}])");
  // Title: tagless Grafana entries, one each, link unchanged; no scene page holds "net".
  recorder w = call("/search", "title=net");
  EXPECT_EQ(w.body, R"([{"uid":"a","title":"Net A","url":"/d/a","type":"dash-db","tags":["x"],)"
                    R"("isStarred":false,"queryParamKey":"title","queryParamValue":"net"}])"
                    "\n");
  // Untyped with an empty query string: the four browse pages, then every Grafana entry as is.
  w = call("/search", "");
  EXPECT_THAT(w.body, StartsWith(R"([{"uid":"","title":"All Services","url":")" + P +
                                 R"(/all-services","type":"scene-db","tags":["services"],)"
                                 R"("isStarred":false,"description":"Browse all services"},)"));
  EXPECT_THAT(w.body, HasSubstr(R"({"uid":"b","title":"Svc","url":"/d/b","type":"dash-db",)"
                                R"("tags":["search-service"],"isStarred":false}])"));
}

TEST_F(legacyRoutes, NullVersusEmptyArray) {
  struct Case {
    std::string path;
    std::string raw;
    std::string body;
  };
  // Callers can tell null from [], so the difference is part of the contract. A query with no
  // known key gives null on both routes. For "protocol=dns", where nothing fits, /search gives
  // null but /open-search gives []. With the favourites filter on, an empty result is [] on both.
  const Case cases[] = {
      {"/search", "foo=1", "null\n"},        {"/open-search", "foo=1", "null\n"},
      {"/search", "protocol=dns", "null\n"}, {"/open-search", "protocol=dns", "[]\n"},
      {"/search", "starred=true", "[]\n"},   {"/open-search", "starred=true&service=zzz", "[]\n"},
  };
  // Grafana's own empty answer may be either form and must not show in the result.
  for (const char* answer : {"[]", "null"}) {
    grafana.respond(200, answer);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(answer) + " " + c.path + "?" + c.raw);
      recorder w = call(c.path, c.raw);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, c.body);
    }
  }
}

// The flag is read in any case, yet forwarded exactly as typed, as "starred=TRUE".
TEST_F(legacyRoutes, FavouritesKeepOnlyStarredEntries) {
  grafana.respond(200, R"([{"uid":"s","title":"Starred","url":"/d/s","type":"dash-db",
                            "tags":["search-service"],"isStarred":true}])");
  // Grafana filters by the forwarded "starred"; the scene pages, never starred, drop out.
  recorder w = call("/open-search", "service=web&starred=TRUE");
  EXPECT_EQ(w.body,
            R"([{"uid":"s","title":"Starred","url":"/d/s?var-service=web","type":"dash-db",)"
            R"("tags":["search-service"],"isStarred":true,"queryParamKey":"service",)"
            R"("queryParamValue":"web"}])"
            "\n");
  EXPECT_EQ(grafanaQuery(), "service=web&starred=TRUE&tag=search-service");
}

// The types run in key order, so the location page leads although service comes first in the
// query. Each type costs one Grafana request.
TEST_F(legacyRoutes, OpenSearchRunsEachTypeAndGroupsScenesFirst) {
  recorder w = call("/open-search", "service=a&location=b");
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.body, StartsWith(R"([{"uid":"","title":"Location Details")"));
  EXPECT_THAT(w.body, HasSubstr(R"("title":"Service Details")"));
  EXPECT_EQ(grafana.requests().size(), 2u);
}

TEST_F(legacyRoutes, GrafanaFailuresBecomePlainText500) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // The 403 case has a valid list as its body, so the status must be checked before decoding. In
  // the last case the status is fine but the body is an object, and the message follows the
  // wording of Go's JSON decoder.
  const Case cases[] = {
      {401, "{}", "Failed to search: grafana API returned status 401\n"},
      {403, "[]", "Failed to search: grafana API returned status 403\n"},
      {500, "oops", "Failed to search: grafana API returned status 500\n"},
      {200, "{\"a\":1}",
       "Failed to search: failed to unmarshal response: json: cannot unmarshal object into Go "
       "value of type []v1.JsonDashboard\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    grafana.respond(c.status, c.body);
    for (const char* path : {"/search", "/open-search"}) {
      recorder w = call(path, "service=web");
      EXPECT_EQ(w.status, 500);
      EXPECT_EQ(w.body, c.message);
      // Errors are plain text with a closing newline, not JSON like the successful answers.
      EXPECT_EQ(w.contentType(), "text/plain; charset=utf-8");
      EXPECT_EQ(host::headerValue(w.headers, "X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(legacyRoutes, OtherMethodsGet405) {
  // Methods are compared with case, so "get" is refused, and HEAD is not treated as a form of GET.
  for (const char* method : {"POST", "HEAD", "get", "PUT"}) {
    for (const char* path : {"/search", "/open-search"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      host::request r = get(path, "service=web");
      r.method = method;
      recorder w = call(r);
      EXPECT_EQ(w.status, 405);
      EXPECT_EQ(w.body, "method not allowed. Expecting a GET request.\n");
      EXPECT_EQ(w.contentType(), "text/plain; charset=utf-8");
    }
  }
  // The refusal comes before any search, so Grafana has seen none of these calls.
  EXPECT_THAT(grafana.requests(), IsEmpty());
}

// Uses TEST and not the fixture, whose SetUp would start the fake. Only the start of the message
// is compared, because the rest describes the connection failure itself.
TEST(legacyRoutesWithoutGrafana, UnreachableGrafanaIs500) {
  // Nothing listens on 127.0.0.1:3000 here (the tests of this binary hold the port lock).
  host::router router;
  auto handler = NewHandler();
  handler->RegisterRoutes(router);
  recorder w;
  host::syncWait(router.serve(w, get("/search", "service=web")));
  EXPECT_EQ(w.status, 500);
  EXPECT_THAT(w.body, StartsWith("Failed to search: failed to make request: "));
}

// Injects a client factory that fails, so no connection is attempted. The factory also checks the
// options it is given: 30 seconds in total, 10 to connect, 30 of keep-alive and a header
// forwarding hook.
TEST(JsonDashboardSearch, ClientFailureIsWrapped) {
  auto s = NewJsonDashboardSearch(
      [](host::httpClientOptions o) -> base::result<std::shared_ptr<host::httpClient>> {
        EXPECT_EQ(o.timeout, std::chrono::seconds(30));
        EXPECT_EQ(o.connectTimeout, std::chrono::seconds(10));
        EXPECT_EQ(o.keepAlive, std::chrono::seconds(30));
        EXPECT_NE(o.forwardHeaders, nullptr);
        return base::newError("no TLS");
      });
  auto res = host::syncWait(s->Search(get("/search", ""), SearchCriteria{}));
  // The factory's own text must stay at the end of the message, behind the added prefix.
  EXPECT_EQ(res.err().text(), "failed to create HTTP client: no TLS");
}

}  // namespace
}  // namespace plugin::v1
