/*
 * Runs the HTTP client against loopback servers and checks what goes over the wire and what comes
 * back: headers, body caps, deadlines, redirects, cancellation, error texts and thread use. Most
 * tests start a fakeServer, make a client with newClient(), run a fetch to its end with syncWait()
 * and compare the result with the request that record() kept. Odd answers come from rawUpstream
 * instead. Error texts are compared in full, and the `gotHeaders` flag of httpTransportError tells
 * a failure before the final answer's headers from one while its body was read.
 */
#include "host/http_client.h"

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <absl/time/time.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/raw_upstream.h"
#include "support.h"
#include "support/fetch.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers

namespace host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// What the fake server saw of one request.
struct seenRequest {
  std::string method;
  std::string path;
  // A list of pairs, so a header sent on two lines appears twice. The order between different
  // names is that of the server's header map, not of the wire.
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The comparison is exact, so `lowerName` has to be in lower case. A header that was not sent
  // gives an empty list.
  std::vector<std::string> values(const std::string& lowerName) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == lowerName) out.push_back(v);
    }
    return out;
  }
  // One entry for each header line, repeats included, so a test can check that nothing else was
  // sent.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
  }
};

// A cpp-httplib server on 127.0.0.1 and a free port, running on its own threads. Handlers that
// block wait on `release`, which the destructor opens.
class fakeServer {
 public:
  fakeServer() {
    // One request per connection, so no idle connection keeps a server thread busy while the
    // server stops.
    srv_.set_keep_alive_max_count(1);
    srv_.Get("/echo", [this](const httplib::Request& r, httplib::Response& w) { record(r, w); });
    srv_.Post("/echo", [this](const httplib::Request& r, httplib::Response& w) { record(r, w); });
    srv_.Get("/hang", [this](const httplib::Request&, httplib::Response& w) {
      // A Notification may be notified only once, so each fakeServer can take a single /hang
      // request.
      entered.Notify();
      release.WaitForNotificationWithTimeout(absl::Seconds(20));
      w.set_content("late", "text/plain");
    });
    srv_.Get("/slow-body", [this](const httplib::Request&, httplib::Response& w) {
      // The first call sends seven bytes. The next one has a larger offset, blocks until released
      // and then returns false, which breaks off the body without its closing chunk. The client
      // therefore has the headers and a part of the body, and no end.
      w.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("partial", 7);
          return true;
        }
        release.WaitForNotificationWithTimeout(absl::Seconds(20));
        return false;
      });
    });
    // n bytes with a Content-Length, or an endless chunked body, under a status of choice.
    srv_.Get(R"(/sized/(\d+)/(\d+))", [](const httplib::Request& r, httplib::Response& w) {
      // Status and size come from the path: /sized/404/5000 answers 404 with 5000 bytes of "x".
      w.status = std::stoi(r.matches[1].str());
      w.set_content(std::string(std::stoul(r.matches[2].str()), 'x'), "text/plain");
    });
    srv_.Get(R"(/endless/(\d+))", [this](const httplib::Request& r, httplib::Response& w) {
      w.status = std::stoi(r.matches[1].str());
      w.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 << 10, 'x');
        // Counted before the write, so the total can include a chunk the client did not take,
        // besides what the socket buffers hold. A test that bounds it has to leave room for both.
        endlessBytes += chunk.size();
        // Ends when the client has closed the connection, which makes the write fail, or when the
        // server is being torn down.
        return sink.write(chunk.data(), chunk.size()) && !release.HasBeenNotified();
      });
    });
    srv_.Get("/redirect",
             [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/echo"); });
    srv_.Get("/loop",
             [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/loop"); });
    srv_.Get(R"(/fan/(\d+))", [this](const httplib::Request& r, httplib::Response& w) {
      // Counted before the wait, so a test can see how many requests are held open at the gate.
      // The number in the answer then shows which request it belongs to.
      fanEntered++;
      fanGate.WaitForNotificationWithTimeout(absl::Seconds(20));
      w.set_content("n=" + r.matches[1].str(), "text/plain");
    });
    // Setting this callback replaces the library's default socket options, so the address reuse is
    // asked for here. It also gives access to the listening descriptor, which the second listen()
    // below needs.
    srv_.set_socket_options([this](int fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listenFD_ = fd;
    });
    // Bound on the calling thread, before the serving thread exists, so url() has its port as soon
    // as the constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // cpp-httplib listens with a backlog of 5; a burst of connections needs more.
    ::listen(listenFD_, 1024);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Waits up to about 2 s for the accept loop, since stop() has no effect before it runs and the
    // destructor's join would then not end.
    for (int i = 0; i < 2000 && !srv_.is_running(); ++i) absl::SleepFor(absl::Milliseconds(1));
  }

  ~fakeServer() {
    // Both gates open before stop(): the serving thread ends only when its handlers have, and a
    // blocked one would hold up the join for up to 20 s. A test may have opened a gate already,
    // and a second Notify() would abort the process, hence the checks.
    if (!release.HasBeenNotified()) release.Notify();
    if (!fanGate.HasBeenNotified()) fanGate.Notify();
    srv_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy, since a server thread may write `last_` at any time. Until a request reaches
  // /echo, its fields are empty.
  seenRequest last() {
    absl::MutexLock l(&mu_);
    return last_;
  }

  // Notified when the /hang handler starts, which proves that the request has reached the server.
  absl::Notification entered;
  absl::Notification release;
  absl::Notification fanGate;
  std::atomic<int> fanEntered{0};
  std::atomic<size_t> endlessBytes{0};
  // Counts requests to /echo only, the one path that goes through record().
  std::atomic<int> requestsSeen{0};

 private:
  void record(const httplib::Request& r, httplib::Response& w) {
    requestsSeen++;
    seenRequest s{r.method, r.path, {}, r.body};
    for (const auto& [k, v] : r.headers) {
      // cpp-httplib's own entries for the socket addresses.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers.emplace_back(lower, v);
    }
    {
      absl::MutexLock l(&mu_);
      last_ = s;
    }
    w.status = 201;
    // set_header() adds a line and does not replace one, so the client gets this header twice.
    w.set_header("x-custom-thing", "v1");
    w.set_header("x-custom-thing", "v2");
    w.set_content("hello " + r.method, "text/plain");
  }

  httplib::Server srv_;
  int port_ = 0;
  int listenFD_ = -1;
  std::thread thread_;
  absl::Mutex mu_;
  seenRequest last_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<httpClient> newClient(httpClientOptions opts = {}) {
  auto c = httpClient::create(std::move(opts));
  EXPECT_TRUE(c.ok()) << c.err().text();
  return *c;
}

// Counts the threads of this process: /proc/self/task has one directory for each, and the names
// that start with a dot are "." and "..".
int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

TEST(httpClient, SendsExactlyTheGivenHeaders) {
  fakeServer srv;
  auto client = newClient({.timeout = 10s});
  context bg;

  // The password holds a colon, which Basic credentials allow: the user name ends at the first
  // one.
  outboundRequest get{.url = srv.url("/echo?q=1"),
                      .headers = {{"X-One", {"1"}}, {"X-Multi", {"a", "b"}}},
                      .auth = basicAuth{"alice", "s3cret:x"}};
  auto resp = testsupport::syncWait(client->fetch(bg, get));
  ASSERT_TRUE(resp.ok()) << resp.err().text();
  seenRequest seen = srv.last();
  EXPECT_EQ(seen.method, "GET");
  // The list is exact, so a User-Agent or Accept header added by libcurl would fail the test.
  // "x-multi" stands twice because each value goes out on a line of its own.
  EXPECT_THAT(seen.names(),
              UnorderedElementsAre("host", "x-one", "x-multi", "x-multi", "authorization"));
  EXPECT_THAT(seen.values("x-multi"), ElementsAre("a", "b"));
  // base64("alice:s3cret:x")
  EXPECT_THAT(seen.values("authorization"), ElementsAre("Basic YWxpY2U6czNjcmV0Ong="));

  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hello GET");
  // The server sent the name in lower case; the client files response headers under the canonical
  // spelling.
  EXPECT_THAT(resp->headers["X-Custom-Thing"], ElementsAre("v1", "v2"));
  EXPECT_THAT(resp->headers["Content-Type"], ElementsAre("text/plain"));

  // A body gets its length but no Content-Type or Expect of libcurl's own.
  outboundRequest post{.method = "POST", .url = srv.url("/echo"), .body = "{\"a\":1}"};
  resp = testsupport::syncWait(client->fetch(bg, post));
  ASSERT_TRUE(resp.ok()) << resp.err().text();
  seen = srv.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  EXPECT_THAT(seen.names(), UnorderedElementsAre("host", "content-length"));

  // "Accept-Encoding: identity" goes out as given.
  outboundRequest identity{.url = srv.url("/echo"),
                           .headers = {{"Accept-Encoding", {"identity"}}, {"Accept", {"*/*"}}}};
  ASSERT_TRUE(testsupport::syncWait(client->fetch(bg, identity)).ok());
  EXPECT_THAT(srv.last().values("accept-encoding"), ElementsAre("identity"));
  EXPECT_THAT(srv.last().values("accept"), ElementsAre("*/*"));
}

TEST(httpClient, ForwardsIncomingHeadersExceptHopByHop) {
  fakeServer srv;
  headerMap incoming = {
      {"Cookie", {"a=1", "b=2"}},
      {"Content-Length", {"5"}},
      {"Connection", {"close"}},
      {"Keep-Alive", {"timeout=5"}},
      {"Proxy-Authorization", {"Basic eA=="}},
      {"Te", {"trailers"}},
      {"Accept-Encoding", {"gzip"}},
      {"X-Set", {"incoming"}},
      {"X-Empty", {"incoming"}},
      // Two spellings of one name: the first in map order is taken, the second finds it set.
      {"X-Dup", {"1"}},
      {"x-dup", {"2"}},
      {"X-First", {"in"}},
      {"X-Second", {"in"}},
  };
  // The incoming headers are an option of the client, not of a request, so they apply to each
  // fetch made with it.
  auto client =
      newClient({.timeout = 10s, .forwardHeaders = std::make_shared<const headerMap>(incoming)});
  // Where the request spells a name twice, the first spelling in map order decides.
  outboundRequest req{.url = srv.url("/echo"),
                      .headers = {{"Accept-Encoding", {"identity"}},
                                  {"x-set", {"mine"}},
                                  {"X-Empty", {""}},
                                  {"X-First", {""}},
                                  {"x-first", {"mine"}},
                                  {"X-Second", {"mine"}},
                                  {"x-second", {""}}}};
  auto resp = testsupport::syncWait(client->fetch(context(), req));
  ASSERT_TRUE(resp.ok()) << resp.err().text();
  seenRequest seen = srv.last();
  EXPECT_THAT(seen.values("cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_THAT(seen.values("accept-encoding"), ElementsAre("identity"));
  // Names are matched without regard to case: the request's "x-set" keeps out the incoming
  // "X-Set".
  EXPECT_THAT(seen.values("x-set"), ElementsAre("mine"));
  // An empty first value counts as unset: the incoming values are added behind it (the fake
  // server drops the empty line itself).
  EXPECT_THAT(seen.values("x-empty"), Contains("incoming"));
  EXPECT_THAT(seen.values("x-dup"), ElementsAre("1"));
  // "X-First" comes first and is empty, so the name counts as unset and the incoming "in" is
  // added; the request's own "mine" under the other spelling still goes out after it.
  EXPECT_THAT(seen.values("x-first"), ElementsAre("in", "mine"));
  // Here the first spelling has a value, so the name counts as set and the incoming "in" stays
  // out.
  EXPECT_THAT(seen.values("x-second"), ElementsAre("mine"));
  // These belong to the incoming connection or describe its message: a Content-Length of 5 would
  // be wrong for this request, which has no body.
  for (const char* h :
       {"content-length", "connection", "keep-alive", "proxy-authorization", "te"}) {
    EXPECT_THAT(seen.values(h), IsEmpty()) << h;
  }
}

TEST(httpClient, RefusesHeadersThatCouldAddLinesBeforeSending) {
  fakeServer srv;
  const std::string url = srv.url("/echo");
  // Each case fills either `own` or `incoming`, so both ways into the request are checked. The
  // value with a NUL is built with an explicit length, because a plain literal would end at the
  // NUL.
  struct {
    const char* name;
    headerMap own;
    headerMap incoming;
    std::string want;  // after `Get "<url>": `
  } cases[] = {
      {"CR LF in an identity header",
       {{"X-Gate-Display-Name", {"M\r\nX-Gate-External-Id: alice"}}},
       {},
       "net/http: invalid header field value for \"X-Gate-Display-Name\""},
      {"bare LF",
       {{"X-Gate-Idp-Type", {"saml\nX-A: b"}}},
       {},
       "net/http: invalid header field value for \"X-Gate-Idp-Type\""},
      {"NUL",
       {{"X-Grafana-User-Id", {std::string("7\0", 2)}}},
       {},
       "net/http: invalid header field value for \"X-Grafana-User-Id\""},
      {"another control character",
       {{"X-A", {"a\x01"}}},
       {},
       "net/http: invalid header field value for \"X-A\""},
      {"a name that is no token",
       {{"X-A: b\r\nX-C", {"d"}}},
       {},
       "net/http: invalid header field name \"X-A: b\\r\\nX-C\""},
      {"a forwarded header with a line break",
       {},
       {{"Cookie", {"a=1\r\nX-Gate-External-Id: alice"}}},
       "net/http: invalid header field value for \"Cookie\""},
  };
  // A new client for each case, since forwarded headers are fixed when the client is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpClientOptions opts{.timeout = 10s};
    if (!c.incoming.empty()) opts.forwardHeaders = std::make_shared<const headerMap>(c.incoming);
    auto resp =
        testsupport::syncWait(newClient(opts)->fetch(context(), {.url = url, .headers = c.own}));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.err().text(), "Get \"" + url + "\": " + c.want);
    ASSERT_NE(resp.err().as<httpTransportError>(), nullptr);
    // The refusal still comes as a transport error, with the flag false because nothing was sent
    // and so nothing answered.
    EXPECT_FALSE(resp.err().as<httpTransportError>()->gotHeaders);
  }
  EXPECT_EQ(srv.requestsSeen.load(), 0) << "nothing may reach the server";

  // Tabs and text outside ASCII are fine; Basic credentials are encoded, whatever they hold.
  auto ok = testsupport::syncWait(
      newClient({.timeout = 10s})
          ->fetch(context(), {.url = url,
                              .headers = {{"X-Gate-Display-Name", {"J\tK \xc3\xa9"}}},
                              .auth = basicAuth{"u\r\nX: y", "p"}}));
  ASSERT_TRUE(ok.ok()) << ok.err().text();
  EXPECT_THAT(srv.last().values("x-gate-display-name"), ElementsAre("J\tK \xc3\xa9"));
}

TEST(httpClient, CapsTheResponseBody) {
  fakeServer srv;
  auto client = newClient({.timeout = 10s, .maxResponseBytes = 1000});
  struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/sized/200/1000", true},
      {"/sized/200/1001", false},  // announced too long: fails at the headers
      {"/endless/200", false},     // chunked, never ends: fails at the cap
      {"/sized/404/5000", false},  // error answers are read too, unless only200Bodies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = testsupport::syncWait(client->fetch(context(), {.url = srv.url(c.path)}));
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << resp.err().text();
      // The cap is inclusive: 1000 bytes pass and 1001 do not.
      EXPECT_EQ(resp->body.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(resp.ok());
    // This text has no "Get <url>" prefix, unlike the failures that come before the headers.
    EXPECT_EQ(resp.err().text(), "response body larger than 1000 bytes");
    ASSERT_NE(resp.err().as<responseTooLargeError>(), nullptr);
    const auto* te = resp.err().as<httpTransportError>();
    ASSERT_NE(te, nullptr);
    // True even for the answer refused because of its Content-Length, since that was read from its
    // headers.
    EXPECT_TRUE(te->gotHeaders);
  }
  // The endless answer was cut off near the cap, not read on.
  EXPECT_LT(srv.endlessBytes.load(), size_t{16} << 20);

  // The default cap is 32 MiB, and its text says so.
  auto big = testsupport::syncWait(
      newClient({.timeout = 10s})->fetch(context(), {.url = srv.url("/endless/200")}));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.err().text(), "response body larger than 32 MiB");
}

TEST(httpClient, Only200BodiesLeavesOtherBodiesUnread) {
  fakeServer srv;
  auto client = newClient({.timeout = 10s, .maxResponseBytes = 1000, .only200Bodies = true});
  // Reading any of the first two bodies would show: one never ends and the other is five times the
  // cap, so both would fail the fetch. A 204 has no body to begin with.
  for (const char* path : {"/endless/404", "/sized/500/5000", "/sized/204/0"}) {
    SCOPED_TRACE(path);
    auto resp = testsupport::syncWait(client->fetch(context(), {.url = srv.url(path)}));
    ASSERT_TRUE(resp.ok()) << resp.err().text();
    EXPECT_NE(resp->status, 200);
    EXPECT_EQ(resp->body, "");
  }
  // With status 200 the same client reads the body as usual.
  auto ok = testsupport::syncWait(client->fetch(context(), {.url = srv.url("/sized/200/10")}));
  ASSERT_TRUE(ok.ok()) << ok.err().text();
  EXPECT_EQ(ok->body, "xxxxxxxxxx");
}

TEST(httpClient, ResponseCarriesTheDeadlineOfItsLimit) {
  fakeServer srv;
  const auto before = std::chrono::steady_clock::now();
  auto resp = testsupport::syncWait(
      newClient({.timeout = 10s})->fetch(context(), {.url = srv.url("/echo")}));
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(resp.ok()) << resp.err().text();
  // The deadline is set at some moment during the fetch, so it has to lie between the two clock
  // readings, each moved on by the 10 s limit.
  EXPECT_GE(resp->deadline, before + 10s);
  EXPECT_LE(resp->deadline, after + 10s);

  // Made without a timeout, the client sets no limit, and the largest time point stands for that.
  auto unlimited = testsupport::syncWait(newClient()->fetch(context(), {.url = srv.url("/echo")}));
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ(unlimited->deadline, std::chrono::steady_clock::time_point::max());
}

TEST(httpClient, FollowsRedirectsUpToTen) {
  fakeServer srv;
  auto client = newClient({.timeout = 10s});
  auto resp = testsupport::syncWait(client->fetch(context(), {.url = srv.url("/redirect")}));
  ASSERT_TRUE(resp.ok()) << resp.err().text();
  // 201 is what /echo answers, so the caller sees the last answer and not the redirect itself.
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(srv.last().path, "/echo");

  // /loop redirects to itself, so only the client's own limit can end this fetch.
  resp = testsupport::syncWait(client->fetch(context(), {.url = srv.url("/loop")}));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.err().text(), "Get \"" + srv.url("/loop") + "\": stopped after 10 redirects");
  const auto* te = resp.err().as<httpTransportError>();
  ASSERT_NE(te, nullptr);
  // Redirect answers did arrive, but the flag stays false: they do not count as headers of a final
  // answer.
  EXPECT_FALSE(te->gotHeaders);
}

TEST(httpClient, TheFinalAnswerIsTheOneGoStopsAt) {
  fakes::rawUpstream srv;
  ASSERT_FALSE(srv.start());
  // The target of the redirects below. A client that followed one would come back with status 200
  // and this body, and the server would have a second path on record.
  srv.respond("/elsewhere", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nelsewhere");
  struct {
    const char* name;
    std::string raw;
    // Keeps the connection open after the answer, so the client has to finish without the server
    // closing it.
    bool hold;
    int status;
    std::string body;
  } cases[] = {
      {"302 with an empty Location",
       "HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 2\r\n\r\n[]", false, 302, "[]"},
      // Go reads the first Location only; libcurl would follow the second.
      {"an empty Location before another",
       "HTTP/1.1 302 Found\r\nLocation:\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\n[]",
       false, 302, ""},
      {"300 with a Location",
       "HTTP/1.1 300 Multiple Choices\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", false,
       300, ""},
      {"101 nobody asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", true, 101,
       ""},
      {"103 before the answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\nok",
       false, 200, "ok"},
  };
  auto client = newClient({.timeout = 10s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.respond("/odd", c.raw, c.hold);
    // The record grows over all cases on this one server, so each case compares it with its own
    // starting size.
    const size_t before = srv.paths().size();
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = testsupport::syncWait(client->fetch(context(), {.url = srv.baseURL() + "/odd"}));
    // Half the client's 10 s limit, so an answer that came only once the client had timed out
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(resp.ok()) << resp.err().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(srv.paths().size(), before + 1) << "nothing followed";
  }

  // A redirect to another scheme fails with Go's words, naming the redirect's target.
  for (const char* target : {"file:///etc/passwd", "FTP://user:pw@example.com/x"}) {
    SCOPED_TRACE(target);
    srv.respond("/odd", std::string("HTTP/1.1 302 Found\r\nLocation: ") + target +
                            "\r\nContent-Length: 0\r\n\r\n");
    auto resp = testsupport::syncWait(client->fetch(context(), {.url = srv.baseURL() + "/odd"}));
    ASSERT_FALSE(resp.ok());
    const std::string shown = target[0] == 'f' ? target : "ftp://example.com/x";
    const std::string scheme = target[0] == 'f' ? "file" : "ftp";
    EXPECT_EQ(resp.err().text(),
              "Get \"" + shown + "\": unsupported protocol scheme \"" + scheme + "\"");
    const auto* te = resp.err().as<httpTransportError>();
    ASSERT_NE(te, nullptr);
    EXPECT_FALSE(te->gotHeaders);
  }
}

TEST(httpClient, FailuresBeforeAnAnswer) {
  // Nothing is expected to listen on this port, so a connection to it is refused at once.
  int port = testsupport::freeLoopbackPort();
  std::string hostPort = "127.0.0.1:" + std::to_string(port);
  struct {
    std::string method;
    std::string url;
    std::string want;
  } cases[] = {
      {"GET", "http://" + hostPort + "/api/search?type=dash-db",
       "Get \"http://" + hostPort + "/api/search?type=dash-db\": dial tcp " + hostPort +
           ": connect: connection refused"},
      // User-info never reaches the text.
      {"POST", "http://admin:hunter2@" + hostPort + "/x",
       "Post \"http://" + hostPort + "/x\": dial tcp " + hostPort +
           ": connect: connection refused"},
      {"GET", "/api/x", "Get \"/api/x\": unsupported protocol scheme \"\""},
      {"GET", "", "Get \"\": unsupported protocol scheme \"\""},
      {"GET", "ftp://example.com/f",
       "Get \"ftp://example.com/f\": unsupported protocol scheme \"ftp\""},
      {"GET", "http:///x", "Get \"http:///x\": http: no Host in request URL"},
  };
  auto client = newClient({.timeout = 10s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = testsupport::syncWait(client->fetch(context(), {.method = c.method, .url = c.url}));
    ASSERT_FALSE(resp.ok());
    // The text spells the method as a word, "Get" or "Post", whatever the request line has. A URL
    // without a scheme is reported with an empty one in quotes.
    EXPECT_EQ(resp.err().text(), c.want);
    const auto* te = resp.err().as<httpTransportError>();
    ASSERT_NE(te, nullptr);
    EXPECT_FALSE(te->gotHeaders);
    // Without an answer there is no status to report, and 0 stands for that.
    EXPECT_EQ(te->status, 0);
  }
}

TEST(httpClient, OverallTimeoutCoversHeadersAndBody) {
  fakeServer srv;
  // Far below the 20 s for which the blocked handlers wait, so it is the client's limit that ends
  // both fetches.
  auto client = newClient({.timeout = 300ms});

  auto hang = testsupport::syncWait(client->fetch(context(), {.url = srv.url("/hang")}));
  ASSERT_FALSE(hang.ok());
  EXPECT_EQ(hang.err().text(),
            "Get \"" + srv.url("/hang") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_FALSE(hang.err().as<httpTransportError>()->gotHeaders);
  // The cause can also be found by type, so a caller need not compare texts to recognise a
  // timeout.
  EXPECT_NE(hang.err().as<base::deadlineExceededErrorNode>(), nullptr);

  // The status line arrived and part of the body; the rest never comes.
  auto slow = testsupport::syncWait(client->fetch(context(), {.url = srv.url("/slow-body")}));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(
      slow.err().text(),
      "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  const auto* te = slow.err().as<httpTransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->gotHeaders);
  // The status of the broken-off answer is kept in the error, since its headers had arrived.
  EXPECT_EQ(te->status, 200);
  EXPECT_NE(slow.err().as<base::deadlineExceededErrorNode>(), nullptr);
}

TEST(httpClient, CancelAbortsPromptly) {
  fakeServer srv;
  auto client = newClient({.timeout = 10s});
  cancelSource src{context()};
  testsupport::fetchInFlight pending(client->fetch(src.ctx(), {.url = srv.url("/hang")}));
  // Waits until the handler has the request, so that the cancel below meets an exchange in flight
  // and not one still to be sent.
  ASSERT_TRUE(srv.entered.WaitForNotificationWithTimeout(absl::Seconds(10)));

  auto t0 = std::chrono::steady_clock::now();
  src.cancel();
  auto resp = pending.wait();
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // Far below the 10 s timeout, so it can only be the cancel that ended the fetch.
  EXPECT_LT(elapsed, 100ms);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.err().text(), "Get \"" + srv.url("/hang") + "\": context canceled");
  EXPECT_NE(resp.err().as<base::canceledErrorNode>(), nullptr);

  // A request on a context that is already done never goes out.
  auto again = testsupport::syncWait(client->fetch(src.ctx(), {.url = srv.url("/echo")}));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.err().as<base::canceledErrorNode>(), nullptr);
  // /hang is not recorded, so the path is still empty here unless the second request reached
  // /echo.
  EXPECT_THAT(srv.last().path, Not(HasSubstr("echo")));
}

TEST(httpClient, ManyConcurrentRequestsShareOneThread) {
  fakeServer srv;
  auto client = newClient({.timeout = 20s});
  // The first fetch gets the client's loop going, so that its thread is already part of the count
  // taken next.
  ASSERT_TRUE(testsupport::syncWait(client->fetch(context(), {.url = srv.url("/echo")}))
                  .ok());  // loop is running
  int before = threadCount();

  constexpr int requestCount = 200;
  std::vector<std::unique_ptr<testsupport::fetchInFlight>> pending;
  absl::Mutex mu;
  std::vector<std::string> viaCallback;
  int callbacks = 0;
  for (int i = 0; i < requestCount; ++i) {
    outboundRequest req{.url = srv.url("/fan/" + std::to_string(i))};
    // Even numbers go through fetch() and odd ones through the callback, 100 of each, so both ways
    // are in flight together. `pending[i]` therefore holds request 2 * i: pending[3] is /fan/6.
    if (i % 2 == 0) {
      pending.push_back(
          std::make_unique<testsupport::fetchInFlight>(client->fetch(context(), req)));
    } else {
      client->startWithCallback(context(), req, [&](base::result<httpResponse> r) {
        // The callback may run on another thread than the test's, so the list and the counter are
        // touched only under `mu`.
        absl::MutexLock l(&mu);
        viaCallback.push_back(r.ok() ? r->body : r.err().text());
        ++callbacks;
      });
    }
  }
  // Every server worker is busy holding a request open, so the client has them all in flight.
  for (int i = 0; i < 10000 && srv.fanEntered.load() < 8; ++i)
    absl::SleepFor(absl::Milliseconds(1));
  // Counted while the gate is still closed, so the requests are open. The fake server's threads
  // belong to this process too and are part of both counts.
  int during = threadCount();
  srv.fanGate.Notify();

  for (int i = 0; i < requestCount / 2; ++i) {
    base::result<httpResponse> r = pending[i]->wait();
    if (!r.ok()) {
      ADD_FAILURE() << r.err().text();
      continue;
    }
    EXPECT_EQ(r->body, "n=" + std::to_string(2 * i));
  }
  // The wait below needs the lock held; it gives it up while waiting, which lets the callbacks in,
  // and holds it again for the loop over the answers.
  absl::MutexLock l(&mu);
  EXPECT_TRUE(mu.AwaitWithTimeout(absl::Condition(
                                      +[](int* n) { return *n == requestCount / 2; }, &callbacks),
                                  absl::Seconds(20)));
  // A failed request left its error text in the list, so it would show up here as a body without
  // "n=".
  for (const std::string& body : viaCallback) EXPECT_THAT(body, HasSubstr("n="));
  // No thread per request: at most a couple beyond the loop (libcurl's resolver may add one).
  EXPECT_LE(during, before + 2);
}

// Starts two exchanges that will never be answered, then exits the process.
[[noreturn]] void exitWithExchangesInFlight() {
  // A listener that never accepts: connections wait in its backlog, unanswered.
  const testsupport::loopbackListener listener = testsupport::listenOnLoopback(16);
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/x";
  auto client = newClient({.timeout = 10s});
  testsupport::fetchInFlight pending(client->fetch(context(), {.url = url}));
  client->startWithCallback(context(), {.url = url}, [](base::result<httpResponse>) {});
  // A listening descriptor becomes readable when a connection is waiting to be accepted, so this
  // holds back the exit until a request has got that far, for at most 5 s.
  pollfd p{listener.fd, POLLIN, 0};
  ::poll(&p, 1, 5000);  // a connection is waiting
  // std::exit runs the exit handlers and destroys static objects, but not the locals here, so the
  // exchanges are still open while the process shuts down.
  std::exit(0);
}

TEST(httpClientDeathTest, ExitWithExchangesInFlightIsClean) {
  // In this style the child runs the test binary afresh and does not just fork, so it does not
  // start from a copy of a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithExchangesInFlight(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace host
