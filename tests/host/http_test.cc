/*
 * Exercises the resource-call layer in process: header and query helpers, the router, the adapter
 * that turns a callResourceRequest into a request, and the response it sends back. Most tests
 * build a handler, wrap it in an httpAdapter, block on callResource with syncWait, then inspect
 * the messages a recordingSender kept. Synchronous handlers are expected to yield one message,
 * while coroutine handlers that flush can yield several. Senders, routers and adapters are locals
 * of each test, but the metrics are read through a global accessor.
 */
#include "host/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "host/async.h"
#include "host/context.h"
#include "host/metrics.h"
#include "support/recorder.h"

namespace host {
namespace {

using ::testing::HasSubstr;

// Collects what the adapter sends.
class recordingSender final : public callResourceSender {
 public:
  // Records the message before reporting the outcome, so with ok set to false a refused message
  // still counts in msgs. The failure tests rely on this to count send attempts.
  bool send(const callResourceResponse& msg) override {
    msgs.push_back(msg);
    return ok;
  }
  std::vector<callResourceResponse> msgs;
  bool ok = true;
};

using syncFunc = std::function<void(responseWriter&, const request&)>;

// Runs one call to its end and hands back the single message. The checks here are non-fatal
// because the function returns a value, so an empty msgs has to be handled before front() is
// reached. Every caller thereby also asserts that the call returned no error, even when its
// handler throws.
callResourceResponse callOnce(const syncFunc& h, callResourceRequest req = {}) {
  recordingSender s;
  httpAdapter a(syncHandler(h));
  EXPECT_FALSE(syncWait(a.callResource(context(), req, s)));
  EXPECT_EQ(s.msgs.size(), 1u);
  return s.msgs.empty() ? callResourceResponse{} : s.msgs.front();
}

// Letters are raised at the start and after a hyphen, and lowered elsewhere, so X-GRAFANA-USER-ID
// becomes X-Grafana-User-Id. An underscore does not start a new word. One byte that is not allowed
// in a header name leaves the whole key as it was.
TEST(canonicalHeaderKey, GoForms) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-GRAFANA-USER-ID", "X-Grafana-User-Id"},
      {"x-gate-idp-type", "X-Gate-Idp-Type"},
      {"a--b", "A--B"},
      {"-foo", "-Foo"},
      {"", ""},
      {"has space", "has space"},  // invalid byte: unchanged
      {"bad:colon", "bad:colon"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // non-ASCII: unchanged
      {"x_under_score", "X_under_score"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalHeaderKey(c.in), c.want);
  }
  // The lookup name is canonicalised before the search, so the lower-case form finds the entry. Of
  // several values the first is returned, and a missing header reads as an empty string.
  headerMap h{{"X-Grafana-User-Id", {"7", "8"}}};
  EXPECT_EQ(headerValue(h, "x-grafana-user-id"), "7");
  EXPECT_EQ(headerValue(h, "X-Other"), "");
}

// The cut is at the first question mark, so a later one stays in the result: version?a=1&b=2?c
// gives a=1&b=2?c. A fragment is dropped, and a URL without a query looks the same as one with an
// empty query.
TEST(rawQueryOf, TextAfterFirstQuestionMark) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"search?q=a", "q=a"},
      {"search", ""},
      {"search?", ""},
      {"version?a=1&b=2?c", "a=1&b=2?c"},
      {"search?q=a#frag", "q=a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(rawQueryOf(c.url), c.want);
  }
}

TEST(router, ExactPathsAndGoNotFound) {
  router r;
  r.handle("/version", syncHandler([](responseWriter& w, const request&) { w.write("v"); }));
  // The adapter's handler holds the router by reference, so r must outlive a.
  httpAdapter a([&r](responseWriter& w, const request& req) { return r.serve(w, req); });

  struct {
    const char* path;
    const char* url;
    int status;
  } cases[] = {
      // The query plays no part in matching.
      {"version", "version", 200},
      {"version", "version?x=1", 200},
      {"version/", "version/", 404},
      {"Version", "Version", 404},
      {"", "", 404},
      {"v2//search", "v2//search", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    recordingSender s;
    callResourceRequest req;
    req.path = c.path;
    req.url = c.url;
    req.method = "GET";
    // Fatal checks, since the lines below index msgs[0].
    ASSERT_FALSE(syncWait(a.callResource(context(), req, s)));
    ASSERT_EQ(s.msgs.size(), 1u);
    EXPECT_EQ(s.msgs[0].status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(s.msgs[0].body, "404 page not found\n");
      headerMap want{{"Content-Type", {"text/plain; charset=utf-8"}},
                     {"X-Content-Type-Options", {"nosniff"}}};
      EXPECT_EQ(s.msgs[0].headers, want);
    }
  }
}

// Searches are handed to the worker pool; cheap routes answer on the thread that received the
// call. A pooled call whose caller left while it waited for a worker is not handled at all.
TEST(router, RunsEachRouteWhereItWasRegistered) {
  router r;
  std::thread::id versionOn, searchOn;
  int searches = 0;
  r.handle("/version", syncHandler([&](responseWriter& w, const request&) {
             versionOn = std::this_thread::get_id();
             w.write("v");
           }));
  r.handle("/v2/search", syncHandler([&](responseWriter& w, const request&) {
             searchOn = std::this_thread::get_id();
             ++searches;
             w.write("s");
           }),
           runsOn::workerPool);

  // Calls the router directly, without an adapter to add the leading slash, so paths are given
  // here exactly as registered.
  auto serve = [&r](const char* path, const context& ctx) {
    testsupport::recorder w;
    request req;
    req.path = path;
    req.ctx = ctx;
    // Blocks until the handler is finished, wherever it ran. That is why the plain locals it
    // writes from a worker thread can be read afterwards without a lock.
    syncWait(r.serve(w, req));
    return w.body;
  };
  EXPECT_EQ(serve("/version", context()), "v");
  EXPECT_EQ(versionOn, std::this_thread::get_id());
  EXPECT_EQ(serve("/v2/search", context()), "s");
  // A default id means no thread. Without this check, a handler that never ran would pass the next
  // comparison too.
  EXPECT_NE(searchOn, std::thread::id());
  EXPECT_NE(searchOn, std::this_thread::get_id());

  cancelSource left{context()};
  left.cancel();
  // The context is cancelled before the call, so the handler is skipped and the body stays empty.
  // The unchanged count of 1 shows that it did not run and merely lose its output.
  EXPECT_EQ(serve("/v2/search", left.ctx()), "");
  EXPECT_EQ(searches, 1);
}

TEST(router, CountsRequestsPerRouteAndStatus) {
  router r;
  r.handle("/counted-route",
           syncHandler([](responseWriter& w, const request&) { w.writeHeader(418); }));
  httpAdapter a([&r](responseWriter& w, const request& req) { return r.serve(w, req); });
  // The unknown path is counted under the fixed label unmatched rather than its own text, so paths
  // made up by callers do not add label values.
  for (const char* path : {"counted-route", "counted-route", "never-registered"}) {
    recordingSender s;
    callResourceRequest req;
    req.path = path;
    ASSERT_FALSE(syncWait(a.callResource(context(), req, s)));
  }
  std::string text = metrics().render();
  // Only label text is looked for, not sample values, as other tests in the same process can add
  // to the same metrics.
  EXPECT_THAT(text, HasSubstr("route=\"/counted-route\""));
  EXPECT_THAT(text, HasSubstr("status=\"418\""));
  EXPECT_THAT(text, HasSubstr("route=\"unmatched\""));
  EXPECT_THAT(text, HasSubstr("lumeno_resource_request_duration_seconds"));
}

TEST(httpAdapter, BuildsTheRequestFromTheCall) {
  auto pc = std::make_shared<pluginContext>();
  pc->pluginID = "ostrand-lumenodeck-app";
  pc->pluginVersion = "1.2.3";

  callResourceRequest req;
  req.plugin = pc;
  req.path = "v2/search";
  req.method = "POST";
  req.url = "v2/search?q=a%20b&x=1";
  req.headers = {{"x-grafana-user-id", {"42"}}, {"Accept", {"a", "b"}}};
  req.body = "{\"x\":1}";

  // The handler copies the request out, because the adapter that built it is gone once callOnce
  // returns.
  request seen;
  callOnce([&](responseWriter&, const request& r) { seen = r; }, req);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v2/search");
  // The query keeps its percent-encoding: %20 is not decoded to a space.
  EXPECT_EQ(seen.rawQuery, "q=a%20b&x=1");
  EXPECT_EQ(seen.header("X-Grafana-User-Id"), "42");
  EXPECT_EQ(seen.headers.at("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.body, "{\"x\":1}");
  ASSERT_NE(seen.ctx.plugin(), nullptr);
  EXPECT_EQ(seen.ctx.plugin()->pluginVersion, "1.2.3");

  // The call's cancellation reaches the handler.
  cancelSource call{context()};
  call.cancel();
  bool sawDone = false;
  recordingSender s;
  httpAdapter adapter(
      syncHandler([&](responseWriter&, const request& r) { sawDone = r.ctx.done(); }));
  // The handler runs although the call is already cancelled, otherwise sawDone would stay false.
  // Skipping cancelled work is seen with pooled routes in the router, not here.
  syncWait(adapter.callResource(call.ctx(), req, s));
  EXPECT_TRUE(sawDone);
}

TEST(httpAdapter, ResponseWriterRules) {
  // Default status 200, no body: no Content-Type is made up.
  callResourceResponse m = callOnce([](responseWriter&, const request&) {});
  EXPECT_EQ(m.status, 200);
  EXPECT_TRUE(m.headers.empty());
  EXPECT_EQ(m.body, "");

  // The first status wins; headers changed after it are not sent.
  m = callOnce([](responseWriter& w, const request&) {
    w.header()["Content-Type"] = {"application/json"};
    // Fixes both the status and the headers to be sent. The 500 is then ignored, and X-Late
    // reaches only the map the handler sees. The two writes that follow are joined into one body.
    w.writeHeader(201);
    w.writeHeader(500);
    EXPECT_EQ(w.header().count("Content-Type"), 1u);  // still there to look at, as in Go
    w.header()["X-Late"] = {"1"};
    w.write("{}");
    w.write("\n");
  });
  EXPECT_EQ(m.status, 201);
  EXPECT_EQ(m.headers, (headerMap{{"Content-Type", {"application/json"}}}));
  EXPECT_EQ(m.body, "{}\n");

  // Headers set after the first body write are ignored too.
  m = callOnce([](responseWriter& w, const request&) {
    // The first write commits status 200 and the headers as they stand, so the later 404 has no
    // effect. With no Content-Type set by then, the type is derived from the body, here plain
    // text.
    w.write("x");
    w.header()["Content-Type"] = {"application/json"};
    w.writeHeader(404);
  });
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(headerValue(m.headers, "Content-Type"), "text/plain; charset=utf-8");
}

TEST(httpAdapter, SniffsAMissingContentType) {
  struct {
    // A std::string with an explicit length is needed for the binary case: read as a C string, its
    // leading zero byte would make it empty.
    std::string body;
    const char* want;
  } cases[] = {
      {"{\"id\":\"x\"}\n", "text/plain; charset=utf-8"},  // as Go: JSON is not sniffed
      {"hello", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    callResourceResponse m = callOnce([&](responseWriter& w, const request&) { w.write(c.body); });
    EXPECT_EQ(headerValue(m.headers, "Content-Type"), c.want);
  }
}

// A failed handler still ends in a successful call carrying one 500 message. Unsent output is
// discarded, so the text partial does not show up in the body. Exceptions not derived from
// std::exception and invalid status codes take the same way out.
TEST(httpAdapter, FailingHandlersAnswer500AndAreLogged) {
  struct {
    const char* name;
    syncFunc h;
  } cases[] = {
      {"std::exception",
       [](responseWriter& w, const request&) {
         w.write("partial");
         throw std::runtime_error("boom at the handler");
       }},
      {"other throw", [](responseWriter&, const request&) { throw 42; }},
      {"invalid status", [](responseWriter& w, const request&) { w.writeHeader(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callResourceRequest req;
    req.path = "v2/search";
    // Googletest allows one stderr capture at a time, so each start must be paired with
    // GetCapturedStderr before the next case begins.
    testing::internal::CaptureStderr();
    callResourceResponse m = callOnce(c.h, req);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.status, 500);
    EXPECT_EQ(m.body, "Internal Server Error\n");
    EXPECT_THAT(logged, HasSubstr("resource handler failed"));
    EXPECT_THAT(logged, HasSubstr("/v2/search"));
    EXPECT_THAT(logged, HasSubstr("\"error\""));
  }
  // Checked apart from the table, as only a std::exception carries a message to be logged.
  testing::internal::CaptureStderr();
  callOnce(
      [](responseWriter&, const request&) { throw std::runtime_error("boom at the handler"); });
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("boom at the handler"));
}

TEST(httpAdapter, ReportsAFailedSend) {
  recordingSender s;
  s.ok = false;
  httpAdapter a(syncHandler([](responseWriter& w, const request&) { w.write("x"); }));
  callResourceRequest none;
  // A refused final message turns into an error of the call, and the count of one shows that it is
  // not tried again.
  EXPECT_TRUE(syncWait(a.callResource(context(), none, s)));
  EXPECT_EQ(s.msgs.size(), 1u);
}

TEST(httpAdapter, AnswersWrittenInParts) {
  // A handler that flushes after each write: one message per part, status and headers with the
  // first only, the bytes in order; the last write goes as the last message.
  auto inParts = [](int status) {
    // The status is captured by value because the outer parameter is gone when this closure runs.
    // A coroutine lambda keeps its captures in the closure, not in its frame, so the adapter has
    // to stay alive until syncWait returns.
    return [status](responseWriter& w, const request&) -> task<void> {
      w.header()["Content-Type"] = {"application/json"};
      w.writeHeader(status);
      w.write(std::string("[1,"));
      bool more = co_await w.flush();
      EXPECT_TRUE(more);
      w.write(std::string("2,"));
      more = co_await w.flush();
      EXPECT_TRUE(more);
      w.write(std::string("3]\n"));
    };
  };
  {
    recordingSender s;
    httpAdapter a(inParts(200));
    callResourceRequest none;
    EXPECT_FALSE(syncWait(a.callResource(context(), none, s)));
    ASSERT_EQ(s.msgs.size(), 3u);
    EXPECT_EQ(s.msgs[0].status, 200);
    EXPECT_EQ(s.msgs[0].headers.at("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(s.msgs[0].body, "[1,");
    EXPECT_TRUE(s.msgs[1].headers.empty());
    // Compared joined, which fixes the order of the bytes but not where they are split between the
    // two messages.
    EXPECT_EQ(s.msgs[1].body + s.msgs[2].body, "2,3]\n");
  }
  {
    // An invalid status sends nothing early: the answer is the usual 500.
    recordingSender s;
    // The 42 is given to writeHeader before the first flush, when nothing has gone out yet, so a
    // single 500 can still be the whole answer.
    httpAdapter a(inParts(42));
    callResourceRequest none;
    EXPECT_FALSE(syncWait(a.callResource(context(), none, s)));
    ASSERT_EQ(s.msgs.size(), 1u);
    EXPECT_EQ(s.msgs[0].status, 500);
  }
  {
    // The caller went away: flush says so, and nothing more is sent.
    recordingSender s;
    s.ok = false;
    int flushed = 0;
    httpAdapter a([&flushed](responseWriter& w, const request&) -> task<void> {
      w.write(std::string("part"));
      bool more = co_await w.flush();
      if (!more) co_return;
      ++flushed;
      w.write(std::string("rest"));
    });
    callResourceRequest none;
    // Unlike a refused final message, a refused flush leaves the call without an error: the
    // handler learned of it from the false result and returned.
    EXPECT_FALSE(syncWait(a.callResource(context(), none, s)));
    EXPECT_EQ(s.msgs.size(), 1u);
    EXPECT_EQ(flushed, 0);
  }
  {
    // A throw after a part went out cannot become a 500 any more: the call ends in error.
    recordingSender s;
    httpAdapter a([](responseWriter& w, const request&) -> task<void> {
      w.write(std::string("part"));
      bool more = co_await w.flush();
      if (more) throw std::runtime_error("boom after a part");
    });
    callResourceRequest none;
    // Keeps log output of the throw out of the test run; the captured text is not examined.
    testing::internal::CaptureStderr();
    base::error err = syncWait(a.callResource(context(), none, s));
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(err.text(), HasSubstr("boom after a part"));
    ASSERT_EQ(s.msgs.size(), 1u);
    // The part already sent keeps its status of 200, so the returned error is what tells the
    // caller of the failure.
    EXPECT_EQ(s.msgs[0].status, 200);
  }
}

}  // namespace
}  // namespace host
