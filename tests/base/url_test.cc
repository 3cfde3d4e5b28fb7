#include "base/url.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "support/go_vectors.h"

namespace base {
namespace {

using testsupport::fromHex;
using testsupport::goVectors;

TEST(queryEscape, MatchesGoVectors) {
  for (auto v : goVectors("query_escape").get_array()) {
    std::string_view in = v["in"];
    EXPECT_EQ(queryEscape(in), std::string_view(v["out"])) << in;
  }
}

TEST(queryValues, EncodeMatchesGoVectors) {
  auto v = goVectors("values_encode");
  queryValues vals;
  // Insert in reverse to show that encode sorts by name.
  std::vector<std::pair<std::string_view, std::string_view>> in;
  for (auto [k, val] : v["in"].get_object()) in.emplace_back(k, std::string_view(val));
  for (auto it = in.rbegin(); it != in.rend(); ++it) vals.add(it->first, it->second);
  EXPECT_EQ(vals.encode(), std::string_view(v["out"]));
}

TEST(queryValues, KeepsValueOrderWithinName) {
  queryValues vals;
  vals.add("b", "2");
  vals.add("a", "x y");
  vals.add("b", "1");
  EXPECT_EQ(vals.encode(), "a=x+y&b=2&b=1");
  vals.set("b", "&");
  EXPECT_EQ(vals.encode(), "a=x+y&b=%26");
  EXPECT_EQ(vals.get("a"), "x y");
  EXPECT_EQ(vals.get("zz"), "");
  EXPECT_TRUE(vals.values("zz").empty());
}

TEST(parseQuery, MatchesGoVectors) {
  for (auto v : goVectors("parse_query").get_array()) {
    std::string_view in = v["in"];
    SCOPED_TRACE(in);
    parsedQuery pq = parseQuery(in);
    std::string_view wantErr;
    if (v["error"].get(wantErr) == simdjson::SUCCESS) {
      EXPECT_EQ(pq.err.text(), wantErr);
    } else {
      EXPECT_TRUE(pq.err.ok()) << pq.err.text();
    }
    std::size_t n = 0;
    for (auto [k, vals] : v["values"].get_object()) {
      ++n;
      std::vector<std::string> want;
      for (auto s : vals.get_array()) want.emplace_back(std::string_view(s));
      EXPECT_EQ(pq.values.values(k), want) << k;
    }
    EXPECT_EQ(pq.values.entries().size(), n);
  }
}

TEST(parseQuery, SemicolonErrorReplacesEarlierEscapeError) {
  EXPECT_EQ(parseQuery("a=%zz&b;c").err.text(), "invalid semicolon separator in query");
  EXPECT_EQ(parseQuery("b;c&a=%zz").err.text(), "invalid semicolon separator in query");
  EXPECT_EQ(parseQuery("a=%z&b=%1").err.text(), "invalid URL escape \"%z\"");
}

TEST(parseURL, LinkRewriteMatchesGoVectors) {
  for (auto v : goVectors("link_with_var_service_web_api").get_array()) {
    std::string_view in = v["in"];
    const std::string raw = fromHex(std::string_view(v["in_hex"]));
    SCOPED_TRACE(in);
    auto u = parseURL(raw);
    bool wantErr = false;
    if (v["error"].get(wantErr) == simdjson::SUCCESS && wantErr) {
      EXPECT_FALSE(u.ok()) << u->toString();
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.err().text();
    queryValues add;
    add.set("var-service", "web api");
    u->rawQuery = u->rawQuery.empty() ? add.encode() : u->rawQuery + "&" + add.encode();
    EXPECT_EQ(u->toString(), std::string_view(v["out"]));
  }
}

TEST(parseURL, WritesBackAnEmptyAuthorityOnlyWhereTheLinkHadOne) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http:/d/x", "http:/d/x"},  // no authority: none is added (Go: URL.OmitHost)
      {"http:/ht b@h/", "http:/ht%20b@h/"}, {"http:///d/x", "http:///d/x"},  // an empty one is kept
      {"http://h/d/x", "http://h/d/x"},     {"file:/", "file:/"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.err().text();
    EXPECT_EQ(u->toString(), c.out) << c.in;
  }
}

TEST(parseURL, SplitsComponentsAndWritesGoErrors) {
  auto u = parseURL("HTTPS://us%40er:p%3Aw@Host:8080/a%2Fb/c?x=1#f%20g");
  ASSERT_TRUE(u.ok()) << u.err().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user.username, "us@er");
  EXPECT_EQ(u->user.password, "p:w");
  EXPECT_EQ(u->host, "Host:8080");
  EXPECT_EQ(u->path, "/a/b/c");
  EXPECT_EQ(u->rawPath, "/a%2Fb/c");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->fragment, "f g");
  EXPECT_EQ(u->toString(), "https://us%40er:p%3Aw@Host:8080/a%2Fb/c?x=1#f%20g");

  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"/d/%zz/x", R"(parse "/d/%zz/x": invalid URL escape "%zz")"},
      {"/d/x%", R"(parse "/d/x%": invalid URL escape "%")"},
      {"/d/\x01x", R"(parse "/d/\x01x": net/url: invalid control character in URL)"},
      {"http://ho st/x", R"(parse "http://ho st/x": invalid character " " in host name)"},
      {"http://host:8a/x", R"(parse "http://host:8a/x": invalid port ":8a" after host)"},
      {"a:b:c/d", nullptr},  // scheme "a", opaque "b:c/d"
      {"x:y/z?q#%zz", R"(parse "x:y/z?q#%zz": invalid URL escape "%zz")"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://a b@h/", R"(parse "http://a b@h/": net/url: invalid userinfo)"},
  };
  for (const auto& c : bad) {
    auto r = parseURL(c.in);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.ok()) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.err().text(), c.err);
    }
  }
}

TEST(redactUserInfo, TakesUserInfoOutOfEveryURLInAText) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(parse "http://lu:pw@[::1": missing ']' in host)",
       R"(parse "http://[::1": missing ']' in host)"},
      {R"(parse "http://lu:pw@[::1/influxdb/query?db=flows": bad)",
       R"(parse "http://[::1/influxdb/query?db=flows": bad)"},
      {"a http://u:p@h1/x and https://v@h2?q then ftp://w:z@h3",
       "a http://h1/x and https://h2?q then ftp://h3"},
      {"http://h/path@x?mail=a@b#c@d", "http://h/path@x?mail=a@b#c@d"},
      {"mail me at a@b.c", "mail me at a@b.c"},
      {"no url", "no url"},
      {"://@", "://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactUserInfo(c.in), c.want);
  }
}

TEST(redactURL, DropsTheUserInfoOfItsAuthority) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://admin:secret@127.0.0.1:8080/api?x=1", "http://127.0.0.1:8080/api?x=1"},
      {"https://user@host/p", "https://host/p"},
      {"http://host/a@b?c=d@e", "http://host/a@b?c=d@e"},  // '@' outside the authority stays
      {"http://a:b@c@host:1", "http://host:1"},
      {"http://a b:pw@host/x", "http://host/x"},  // only "/", "?" and "#" end the authority
      {"/relative/path", "/relative/path"},
      {"user:pw@host", "user:pw@host"},  // no authority without "//"
      {"", ""},
      {"http://lu:pw@[::1", "http://[::1"},  // does not parse, still redacted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactURL(c.in), c.want);
  }
}

TEST(schemeEnd, FindsGosScheme) {
  constexpr std::size_t none = std::string_view::npos;
  struct {
    const char* in;
    std::size_t want;
  } cases[] = {
      {"http://h", 4}, {"a+b.c-9:x", 7}, {":x", 0},  {"1http://h", none},
      {"/a:b", none},  {"mailto", none}, {"", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(schemeEnd(c.in), c.want);
  }
}

TEST(parseURL, ErrorsNeverQuoteUserInfo) {
  auto u = parseURL("http://lu:pw@[::1/api");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.err().text(), R"(parse "http://[::1/api": missing ']' in host)");
}

TEST(pathEscape, EscapesSlashAndSpace) {
  EXPECT_EQ(pathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(*pathUnescape("a+b%2F"), "a+b/");
  EXPECT_EQ(*queryUnescape("a+b%2F"), "a b/");
  EXPECT_EQ(queryUnescape("%G1").err().text(), "invalid URL escape \"%G1\"");
}

}  // namespace
}  // namespace base
