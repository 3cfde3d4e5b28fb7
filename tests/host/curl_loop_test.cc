// The event loop's hold on upstream connections and descriptors, through the client.
#include "host/curl_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes/upstream.h"
#include "host/async.h"
#include "host/http_client.h"
#include "support/fetch.h"
#include "support/proc.h"

namespace host {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<httpClient> newClient() {
  auto c = httpClient::create({.timeout = 10s});
  EXPECT_TRUE(c.ok()) << c.err().text();
  return c.ok() ? *c : nullptr;
}

// `n` requests at once to `url` (the fake delays its answers, so each needs a connection of its
// own); fails the test for any that does not answer 200.
void burst(httpClient& client, const std::string& url, int n) {
  std::vector<task<base::result<httpResponse>>> exchanges;
  for (int i = 0; i < n; ++i) {
    exchanges.push_back(testsupport::responseOf(client.fetch(context(), {.url = url})));
  }
  for (auto& r : syncWait(whenAll(std::move(exchanges)))) {
    if (!r.ok()) {
      ADD_FAILURE() << r.err().text();
    } else {
      EXPECT_EQ(r->status, 200);
    }
  }
}

// Waits up to 5 s for this process to hold `want` descriptors of connections to `port`; returns
// the last count seen.
int awaitSocketsTo(int port, int want) {
  int n = -1;
  for (int i = 0; i < 500; ++i) {
    n = testsupport::socketsTo(::getpid(), port);
    if (n == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return n;
}

class curlLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.keepAlive(3s);
    ASSERT_FALSE(upstream_.start());
    upstream_.respond("/x", 200, "ok");
    upstream_.delay(200ms);
  }
  void TearDown() override { curlLoop::get().setIdleLimits({}); }

  fakes::upstream upstream_;
};

TEST_F(curlLoopTest, KeepsAtMostTheIdleLimitPerHost) {
  curlLoop::get().setIdleLimits({.maxIdlePerHost = 3, .idleTimeout = 60s});
  auto client = newClient();
  const std::string url = upstream_.baseURL() + "/x";
  burst(*client, url, 12);
  EXPECT_EQ(awaitSocketsTo(upstream_.port(), 3), 3);
  // One request at a time reuses them: none is retired while in use, and no new one is made.
  upstream_.delay(0ms);
  for (int i = 0; i < 20; ++i) burst(*client, url, 1);
  EXPECT_EQ(testsupport::socketsTo(::getpid(), upstream_.port()), 3);
  upstream_.delay(200ms);
  burst(*client, url, 12);
  EXPECT_EQ(awaitSocketsTo(upstream_.port(), 3), 3);
}

TEST_F(curlLoopTest, ClosesConnectionsIdleForTheTimeout) {
  curlLoop::get().setIdleLimits({.maxIdlePerHost = 100, .idleTimeout = 500ms});
  auto client = newClient();
  burst(*client, upstream_.baseURL() + "/x", 6);
  EXPECT_GE(testsupport::socketsTo(::getpid(), upstream_.port()), 1) << "kept for reuse at first";
  EXPECT_EQ(awaitSocketsTo(upstream_.port(), 0), 0);
}

TEST_F(curlLoopTest, ClosesConnectionsTheServerClosed) {
  fakes::upstream shortLived;
  shortLived.keepAlive(1s);
  ASSERT_FALSE(shortLived.start());
  shortLived.respond("/x", 200, "ok");
  shortLived.delay(100ms);
  auto client = newClient();
  burst(*client, shortLived.baseURL() + "/x", 6);
  EXPECT_GE(testsupport::socketsTo(::getpid(), shortLived.port()), 1) << "kept for reuse at first";
  EXPECT_EQ(awaitSocketsTo(shortLived.port(), 0), 0);
}

// With no descriptor left, a request fails with Go's text; once one is free again the next one
// goes through.
[[noreturn]] void requestWithoutDescriptors() {
  fakes::upstream up;
  if (up.start()) std::_Exit(2);
  up.respond("/x", 200, "ok");
  auto client = newClient();
  const std::string url = up.baseURL() + "/x";
  if (!testsupport::syncWait(client->fetch(context(), {.url = url})).ok())
    std::_Exit(3);  // the loop is running
  // The connection from the first request stays idle; a second request at once needs another.
  up.delay(300ms);
  testsupport::fetchInFlight first(client->fetch(context(), {.url = url}));
  std::this_thread::sleep_for(100ms);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // No new descriptor number is below the limit.
  int highest = ::dup(0);
  ::close(highest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(highest);
  ::setrlimit(RLIMIT_NOFILE, &none);
  auto r = testsupport::syncWait(client->fetch(context(), {.url = url}));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const std::string want = "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(up.port()) +
                           ": socket: too many open files";
  if (r.ok() || r.err().text() != want) {
    std::fprintf(stderr, "got: %s\nwant: %s\n", r.ok() ? "an answer" : r.err().text().c_str(),
                 want.c_str());
    std::_Exit(4);
  }
  if (!first.wait().ok() || !testsupport::syncWait(client->fetch(context(), {.url = url})).ok())
    std::_Exit(5);
  std::_Exit(0);
}

TEST(curlLoopDeathTest, OutOfDescriptorsFailsTheRequestClearly) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (UBSan's type checks "
                  "read /proc/self/maps), and dies without them";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(requestWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace host
