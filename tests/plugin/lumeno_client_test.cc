/*
 * Drives lumenoClient over loopback HTTP and checks both what it sends and what it makes of the
 * answers. The fixture starts a fake server and holds a config; client() builds a new client from
 * the config's present state, so a test sets cfg and the canned answers first and calls fetchList
 * after. Where the fake would hide a detail of the request head, a raw socket listener records the
 * bytes instead. Log lines are checked as well, because a malformed body can still give a
 * successful result, with a warning as the sole sign of trouble.
 */
#include "plugin/lumeno_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/analytics.h"
#include "fakes/upstream.h"
#include "support.h"

namespace plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* servicesPath = "/api/epg_fr/labels/services/";

// Records a non-fatal failure and returns null, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::shared_ptr<host::httpClient> http(const devConfig& cfg) {
  auto c = newHTTPClient(cfg);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

class lumenoClientTest : public ::testing::Test {
 protected:
  // start() returns something that is true on failure; a fatal assertion here makes gtest skip the
  // test body.
  void SetUp() override { ASSERT_FALSE(server.start()); }

  // A client aimed at the fake, with `cfg`'s identity rule.
  lumenoClient client() { return lumenoClient(cfg, http(cfg), server.baseURL()); }

  fakes::upstream server;
  // client() reads this when it is called, so tests edit it first and ask for a new client after a
  // change.
  devConfig cfg;
  host::context bg;
};

TEST_F(lumenoClientTest, BaseAddressFollowsSettings) {
  devConfig normal;
  EXPECT_EQ(lumenoBaseURL(normal), "http://127.0.0.1:8080");
  devConfig dev;
  dev.DevMode = true;
  dev.LumenoURL = server.baseURL() + "/";
  auto c = newLumenoClient(dev, http(dev));
  // The slash is kept: the request goes to "//api/...".
  server.respond(std::string("/") + servicesPath, 200, R"({"data":[{"name":"x"}]})");
  auto got = host::syncWait(c->fetchList(bg, servicesPath, "name", {}));
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_THAT(*got, ElementsAre("x"));
}

TEST_F(lumenoClientTest, SendsIdentityOrDevCredentials) {
  struct {
    const char* name;
    bool devMode;
    // In order: login, display name, Grafana id, role and identity provider type, as the expected
    // headers below show.
    requestAuth auth;
    // The whole expected header value. The Basic one depends on the user and password set in the
    // loop and has to change with them.
    std::string authorization;
    std::vector<std::pair<std::string, std::string>> identity;
  } cases[] = {
      {"dev mode with a user: Basic only",
       true,
       {"alice", "Alice", "7", "Admin", "oidc"},
       "Basic bHU6cHc=",
       {}},
      {"normal mode with a user: four headers, never the Grafana id",
       false,
       {"alice", "Alice", "7", "Admin", ""},
       "",
       {{"X-Gate-External-Id", "alice"},
        {"X-Gate-Display-Name", "Alice"},
        {"X-Gate-Grafana-Role", "Admin"},
        {"X-Gate-Idp-Type", ""}}},
      {"normal mode without a login: nothing", false, {"", "Alice", "7", "Admin", "oidc"}, "", {}},
  };
  server.respond(servicesPath, 200, R"({"data":[]})");
  // X-Grafana-User-Id is in no case's identity list, so the presence check below fails if the
  // client sends it.
  const char* identityHeaders[] = {"X-Gate-External-Id", "X-Gate-Display-Name",
                                   "X-Gate-Grafana-Role", "X-Gate-Idp-Type", "X-Grafana-User-Id"};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.DevMode = c.devMode;
    // Set in all cases, so the normal-mode rows also show that these credentials stay unused while
    // DevMode is off.
    cfg.LumenoUser = "lu";
    cfg.LumenoPassword = "pw";
    auto got = host::syncWait(client().fetchList(bg, servicesPath, "name", c.auth));
    ASSERT_TRUE(got.ok()) << got.err().text();
    auto reqs = server.requests();
    // The fake keeps the requests of earlier cases, so the total must be 1, 2 and 3 in turn; a
    // call that sent two requests would fail here, and the last entry belongs to this case.
    ASSERT_EQ(reqs.size(), ++seen);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, servicesPath);
    EXPECT_EQ(r.rawQuery, "");
    EXPECT_EQ(r.header("Authorization"), c.authorization);
    for (const char* h : identityHeaders) {
      auto want = std::find_if(c.identity.begin(), c.identity.end(),
                               [&](const auto& kv) { return kv.first == h; });
      // The fake drops header lines with an empty value; the empty one is checked on the wire
      // in EmptyIdentityValuesAreSent.
      if (want != c.identity.end() && want->second.empty()) continue;
      // Works both ways: an expected header that is missing fails, and so does one that should not
      // be there.
      EXPECT_EQ(r.headers.count(h) > 0, want != c.identity.end()) << h;
      if (want != c.identity.end()) {
        EXPECT_EQ(r.header(h), want->second) << h;
      }
    }
  }
}

// The head of the one request a raw loopback listener receives (it answers an empty list).
class rawListener {
 public:
  // The thread starts last because it reads fd_ at once. All members are already constructed when
  // this body runs, so head_ may be declared after thread_.
  rawListener() {
    const testsupport::loopbackListener listener = testsupport::listenOnLoopback(1);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive in several reads. The search covers all bytes gathered so far, so a
      // blank line split over two reads is still found.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      // Content-Length 11 is the length of the JSON text and must change with it; sizeof less one
      // leaves out the terminating zero byte.
      const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"data\":[]}";
      ssize_t w = ::write(c, answer, sizeof(answer) - 1);
      (void)w;
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept(), so the join ends even if no
  // client connected. The descriptor is closed after the join, so the thread cannot use a closed
  // or reused number.
  ~rawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // REQUIRES: the request was answered.
  std::string head() {
    // The join makes the thread's writes to head_ visible here without a lock; the joinable() test
    // allows a second call and the later destructor.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST(lumenoClientWire, EmptyIdentityValuesAreSent) {
  rawListener raw;
  devConfig cfg;
  lumenoClient lc(cfg, http(cfg), raw.baseURL());
  auto got = host::syncWait(
      lc.fetchList(host::context(), servicesPath, "name", {"alice", "", "", "", ""}));
  ASSERT_TRUE(got.ok()) << got.err().text();
  const std::string head = raw.head();
  // The empty headers are matched up to the colon, so a space after it makes no difference.
  for (const char* line : {"X-Gate-External-Id: alice\r\n",
                           "X-Gate-Display-Name:", "X-Gate-Grafana-Role:", "X-Gate-Idp-Type:"}) {
    EXPECT_THAT(head, HasSubstr(line));
  }
  // The Grafana id is empty in this call too, but unlike the three above it must not be sent even
  // as an empty header.
  EXPECT_THAT(head, ::testing::Not(HasSubstr("X-Grafana-User-Id")));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("Authorization")));
}

TEST_F(lumenoClientTest, FailuresOfTheRequest) {
  fakes::logCapture logs;
  // A 204 counts as success in HTTP, yet fetchList must report it as an error.
  server.respond("/204", 204, "");
  // This body would parse as an empty list, so the expected status error shows that the body does
  // not decide.
  server.respond("/404", 404, R"({"data":[]})");
  server.respond("/array", 200, R"([{"name":"a"}])");
  server.respond("/text", 200, "not json");
  const std::string base = server.baseURL();
  host::cancelSource cancelled(bg);
  cancelled.cancel();
  struct {
    const char* name;
    std::string baseURL;
    std::string path;
    host::context ctx;
    std::string prefix;    // the error starts with this
    // An empty text is contained in any error, so such a row checks the prefix alone.
    std::string contains;  // and holds this
    bool errorLogged;
  } cases[] = {
      {"status 204", base, "/204", bg, "Lumeno API returned status 204", "", true},
      {"status 404", base, "/404", bg, "Lumeno API returned status 404", "", true},
      {"JSON array body", base, "/array", bg,
       "failed to parse response: json: cannot unmarshal array", "", false},
      {"body not JSON", base, "/text", bg, "failed to parse response: invalid character 'o'", "",
       false},
      {"connection refused", "http://127.0.0.1:1", "/x", bg, "request failed: Get ",
       "connection refused", false},
      {"no scheme or host (empty dev address)", "", servicesPath, bg,
       "request failed: ", "unsupported protocol scheme", false},
      {"cancelled context", base, "/204", cancelled.ctx(), "request failed: ", "context canceled",
       false},
      {"address that does not parse", "http://127.0.0.1:80x", "/x", bg, "parse ", "invalid port",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture collects over all cases, so the rise is compared and not the total.
    const size_t before = logs.count("Lumeno API error");
    lumenoClient lc(cfg, http(cfg), c.baseURL);
    auto got = host::syncWait(lc.fetchList(c.ctx, c.path, "name", {}));
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.err().text(), StartsWith(c.prefix));
    EXPECT_THAT(got.err().text(), HasSubstr(c.contains));
    EXPECT_EQ(logs.count("Lumeno API error"), before + (c.errorLogged ? 1 : 0));
  }
  auto errLines = logs.withMessage("Lumeno API error");
  // Of the eight rows, 204 and 404 log an error, in that order. The row with port 80x fails before
  // its request line is logged, which leaves the seven request lines counted at the end.
  ASSERT_EQ(errLines.size(), 2u);
  EXPECT_THAT(errLines[0], HasSubstr(R"("@level":"error")"));
  EXPECT_THAT(errLines[0], HasSubstr(R"("url":")" + base + R"(/204","status":204)"));
  // Every attempt logged its URL first, except the one that could not be built.
  EXPECT_EQ(logs.count("Lumeno API request"), 7u);
}

TEST_F(lumenoClientTest, UnsafeIdentityAndOversizedAnswersFail) {
  // A display name with a line break would add a header line of its own: nothing is sent.
  const requestAuth forged{"mallory", "M\r\nX-Gate-External-Id: alice", "", "Viewer", ""};
  server.respond(servicesPath, 200, R"({"data":[{"name":"alice-only"}]})");
  // The fake has an answer ready, so a request that got through would return a list and fail the
  // next check.
  auto got = host::syncWait(client().fetchList(bg, servicesPath, "name", forged));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().text(), "request failed: Get \"" + server.baseURL() + servicesPath +
                                  "\": net/http: invalid header field value for "
                                  "\"X-Gate-Display-Name\"");
  EXPECT_THAT(server.requests(), IsEmpty());

  // An answer over the 32 MiB cap is cut off; maxResponseMB raises the cap.
  std::string big = R"({"data":[{"name":")" + std::string(33 << 20, 'x') + R"("}]})";
  // The name alone is 33 << 20 = 34,603,008 bytes: over 32 MiB (33,554,432) and, with the JSON
  // around it, still under the 40 MiB (41,943,040) set below.
  server.respond(servicesPath, 200, big);
  got = host::syncWait(client().fetchList(bg, servicesPath, "name", {}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().text(), "failed to read response: response body larger than 32 MiB");
  cfg.MaxResponseMB = 40;
  got = host::syncWait(client().fetchList(bg, servicesPath, "name", {}));
  ASSERT_TRUE(got.ok()) << got.err().text();
  ASSERT_EQ(got->size(), 1u);
}

TEST_F(lumenoClientTest, FetchListPicksNamedStrings) {
  fakes::logCapture logs;
  server.respond(servicesPath, 200,
                 R"({"total":5,"data":[{"name":"a"},{"name":5},{"name":"b","exclude":true},)"
                 R"({"name":"c","exclude":"true"},{"name":"a","id":1}]})");
  auto got = host::syncWait(client().fetchList(bg, servicesPath, "name", {}));
  ASSERT_TRUE(got.ok()) << got.err().text();
  // Index 1 is dropped with a warning because 5 is no string, and index 2 silently because exclude
  // is true. Index 3 stays, since its exclude is the text "true" and not a boolean, and the second
  // "a" stays because duplicates are not removed here.
  EXPECT_THAT(*got, ElementsAre("a", "c", "a"));
  auto warns = logs.withMessage("Missing field in Lumeno API response");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr(R"("@level":"warn")"));
  EXPECT_THAT(warns[0], HasSubstr(R"("index":1,"field":"name")"));
  EXPECT_EQ(logs.count("Unexpected Lumeno API response shape"), 0u);
}

TEST(lumenoList, ShapesOfTheDataMember) {
  struct {
    const char* name;
    std::string body;
    std::vector<std::string> want;
    // Counts answers whose data is absent, no list, or holds an element of the wrong type. One
    // such element costs the whole list: the "a" before the plain string "b" is lost too.
    size_t shapeWarnings;
    // Counts elements without a usable string. The row with "DATA" shows that the outer key is
    // found in any case, while "Name" does not stand for "name" and warns.
    size_t missingWarnings;
  } cases[] = {
      {"empty list", R"({"data":[]})", {}, 0, 0},
      {"null list", R"({"data":null})", {}, 0, 0},
      {"empty object", "{}", {}, 1, 0},
      {"data is an object", R"({"data":{"name":"a"}})", {}, 1, 0},
      {"an element that is a string", R"({"data":[{"name":"a"},"b"]})", {}, 1, 0},
      {"a null element has no members", R"({"data":[null,{"name":"a"}]})", {"a"}, 0, 1},
      {"exclude without the field still warns", R"({"data":[{"exclude":true}]})", {}, 0, 1},
      {"null field warns", R"({"data":[{"name":null}]})", {}, 0, 1},
      {"escaped text, key case matters",
       R"({"DATA":[{"name":"a\u00e9\"b"},{"Name":"x"}]})",
       {"a\xC3\xA9\"b"},
       0,
       1},
      {"other members and exclude false",
       R"({"data":[{"protocol":"p","name":" x ","exclude":false}]})",
       {" x "},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server and a log capture per case keep the warning counts from adding up.
    fakes::upstream s;
    ASSERT_FALSE(s.start());
    s.respond(servicesPath, 200, c.body);
    fakes::logCapture logs;
    devConfig cfg;
    lumenoClient lc(cfg, http(cfg), s.baseURL());
    auto got = host::syncWait(lc.fetchList(host::context(), servicesPath, "name", {}));
    // A wrong shape is not an error to the caller: the result is ok and empty.
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(*got, c.want);
    auto shape = logs.withMessage("Unexpected Lumeno API response shape");
    EXPECT_EQ(shape.size(), c.shapeWarnings);
    // The size check above does not stop the test, so this guard keeps shape[0] from being read on
    // an empty list.
    if (!shape.empty()) {
      EXPECT_THAT(shape[0], HasSubstr(std::string(R"("path":")") + servicesPath));
    }
    EXPECT_EQ(logs.count("Missing field in Lumeno API response"), c.missingWarnings);
  }
}

TEST_F(lumenoClientTest, MembersBesideTheDataAreIgnored) {
  server.respond(servicesPath, 200, R"({"more":1,"data":[{"name":"a"}],"next":null})");
  auto got = host::syncWait(client().fetchList(bg, servicesPath, "name", {}));
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_THAT(*got, ElementsAre("a"));
}

TEST_F(lumenoClientTest, CallsRunSideBySide) {
  server.respond("/a", 200, fakes::lumenoList("name", {"a"}));
  server.respond("/b", 200, fakes::lumenoList("name", {"b"}));
  // Holds the answers back so that two requests sent side by side are sure to overlap at the
  // server.
  server.delay(std::chrono::milliseconds(200));
  lumenoClient lc = client();
  std::vector<host::task<base::result<std::vector<std::string>>>> calls;
  calls.push_back(lc.fetchList(bg, "/a", "name", {}));
  calls.push_back(lc.fetchList(bg, "/b", "name", {}));
  auto got = host::syncWait(host::whenAll(std::move(calls)));
  // Calls run one after the other would give 1 here.
  EXPECT_EQ(server.mostAtOnce(), 2u) << "the second call waited for the first";
  ASSERT_TRUE(got[0].ok() && got[1].ok());
  // Results stand in the order of the calls, whichever answer came first.
  EXPECT_THAT(*got[0], ElementsAre("a"));
  EXPECT_THAT(*got[1], ElementsAre("b"));
}

}  // namespace
}  // namespace plugin
