/*
 * Drives the name resolver against a fake DNS server on the loopback address. The resolver reports
 * which descriptors it wants watched, the fixture keeps them in a map, and a poll loop hands
 * readiness back until no look-up is in flight. Results arrive through callbacks during that loop,
 * so a test starts its look-ups, drains, and then checks the strings. Cache age follows a clock
 * that moves when a test advances it, so expiry is tested without waiting.
 */
#include "host/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fakes/dns.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A resolver asking a fake name server, driven by a poll loop as the HTTP loop drives it, on a
// clock the test moves.
class resolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_.add("grafana.test", "192.0.2.7");
    // The server has to be running before its port is read for the resolver's options.
    ASSERT_FALSE(dns_.start());
    nameResolver::options o;
    o.servers = "127.0.0.1:" + std::to_string(dns_.port());
    o.clock = [this] { return now_; };
    auto r = nameResolver::create(
        [this](int fd, bool in, bool out) {
          // Wanting neither direction means the resolver is finished with the descriptor, so it
          // must leave the map or the loop would go on polling it.
          if (!in && !out) {
            watched_.erase(fd);
          } else {
            watched_[fd] = static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0));
          }
        },
        o);
    ASSERT_TRUE(r.ok()) << r.err().text();
    resolver_ = std::move(r).value();
  }

  // Runs the resolver until nothing is in flight (at most 5 s).
  void drain() {
    // Uses the real clock, since the test's own clock stands still here and would never end the
    // loop.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (resolver_->busy() && std::chrono::steady_clock::now() < until) {
      // Rebuilt each round as a copy: processing an event may call back and change the map while
      // this list is being walked.
      std::vector<pollfd> fds;
      for (auto [fd, events] : watched_) fds.push_back({fd, events, 0});
      // A negative timeout or one above 50 ms becomes 50 ms, so the loop soon checks its own time
      // limit again.
      int wait = resolver_->timeoutMS();
      ::poll(fds.data(), fds.size(), wait < 0 || wait > 50 ? 50 : wait);
      for (const pollfd& p : fds) {
        if (p.revents != 0) {
          // Errors and hang-ups are passed on as readable, so that the resolver finds them when it
          // reads.
          resolver_->process(p.fd, (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0,
                             (p.revents & POLLOUT) != 0);
        }
      }
      // Runs every round without a descriptor, so the resolver gets its turn even when poll
      // reported nothing.
      resolver_->process(-1, false, false);
    }
    ASSERT_FALSE(resolver_->busy()) << "look-ups still in flight";
  }

  // Starts a look-up whose outcome lands in `out`: the addresses joined, or "error: <text>".
  void lookup(const std::string& name, std::string& out) {
    // The callback keeps a reference to the string, which must outlive the look-up.
    resolver_->lookup(name, [&out](base::result<std::vector<std::string>> got) {
      out.clear();
      if (!got.ok()) {
        out = "error: " + got.err().text();
        return;
      }
      for (const std::string& a : *got) out += (out.empty() ? "" : ",") + a;
    });
  }

  fakes::dnsServer dns_;
  std::chrono::steady_clock::time_point now_{};
  std::map<int, short> watched_;
  // Declared last, so it is destroyed first, while the map its callback writes to and the fake
  // server still exist.
  std::unique_ptr<nameResolver> resolver_;
};

TEST_F(resolverTest, WaitersOfOneNameShareOneLookupAndItsAnswerIsKept) {
  std::string a = "pending", b = "pending", c = "pending";
  lookup("grafana.test", a);
  lookup("GRAFANA.test", b);
  lookup("grafana.test", c);
  EXPECT_EQ(a, "pending") << "no callback from within lookup";
  drain();
  EXPECT_EQ(a, "192.0.2.7");
  EXPECT_EQ(b, "192.0.2.7");
  EXPECT_EQ(c, "192.0.2.7");
  EXPECT_EQ(resolver_->lookupsStarted(), 1u);
  const std::size_t asked = dns_.queriesFor("grafana.test");
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, 2u) << "one query per address family";

  // Kept for the minute, then asked again.
  now_ += 59s;
  const std::vector<std::string>* kept = resolver_->cached("Grafana.Test");
  ASSERT_NE(kept, nullptr);
  EXPECT_THAT(*kept, ElementsAre("192.0.2.7"));
  // Reaches exactly 60 s after the answer, which already counts as expired; at 59 s it was still
  // served.
  now_ += 1s;
  EXPECT_EQ(resolver_->cached("grafana.test"), nullptr);
  lookup("grafana.test", a);
  drain();
  EXPECT_EQ(a, "192.0.2.7");
  EXPECT_EQ(resolver_->lookupsStarted(), 2u);
}

TEST_F(resolverTest, AFailureReachesEveryWaiterAndIsNotKept) {
  std::string a, b;
  lookup("missing.test", a);
  lookup("missing.test", b);
  drain();
  EXPECT_THAT(a, ::testing::StartsWith("error: "));
  EXPECT_EQ(b, a);
  EXPECT_EQ(resolver_->cached("missing.test"), nullptr);
  lookup("missing.test", a);
  drain();
  // The first two callers shared one look-up; the third, coming after the failure, had to start
  // another.
  EXPECT_EQ(resolver_->lookupsStarted(), 2u);
}

TEST(nameResolver, NeedsLookupOnlyForNames) {
  struct tc {
    const char* host;
    bool lookup;
  } cases[] = {
      {"grafana.example", true},
      {"lumeno", true},
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"[::1]", false},
      {"[2001:db8::1]", false},
      {"localhost", false},
      {"LocalHost", false},
      {"api.localhost", false},
      {"", false},
      {"localhost.example", true},
      {"bücher.example", false},
  };
  // An address literal, an empty host, localhost in either case and a name ending in ".localhost"
  // need no look-up. "localhost.example" does, as localhost counts only as the last label.
  for (const tc& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(nameResolver::needsLookup(c.host), c.lookup);
  }
}

}  // namespace
}  // namespace host
