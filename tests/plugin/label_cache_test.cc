/*
 * Tests two in-memory caches: ttlCache, which holds one value, and lruCache, which holds a bounded
 * number of keys, both with an expiry time. A ttlCache get returns the stored value while it is
 * fresh; otherwise one caller runs the loader and those who arrive meanwhile wait for the same
 * load. Expiry is tested with a clock moved by hand. Overlapping calls use real threads, lined up
 * through notifications, cancel sources and the cache counters instead of sleeps. Counters are
 * found by cache name and may already hold counts, so tests compare them with a value read
 * beforehand.
 */
#include "plugin/label_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using list = std::vector<std::string>;

// A monotonic clock that only moves when told to.
class fakeClock {
 public:
  // The returned function points back at this object, so the clock must outlive the cache. The
  // tests declare it first, which destroys it last.
  monotonicClock fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    };
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Starts at one second, so the first reading differs from a default time_point, which is zero.
  // Atomic because a reading and an advance may come from different threads.
  std::atomic<int64_t> ns_{1'000'000'000};
};

// The loaders here are plain functions; the cache takes coroutines bound to the load's context.
template <class T, class F>
host::task<base::result<T>> runLoader(F f) {
  // `f` is taken by value, so the coroutine frame owns a copy. Whatever a loader captured by
  // reference must still outlive the load.
  co_return f();
}

template <class T, class F>
auto asyncLoader(F f) {
  // The load's context is ignored, so loaders wrapped this way run to their end even when
  // cancelled. Tests about cancellation pass a coroutine of their own.
  return [f](const host::context&) { return runLoader<T>(f); };
}

// `get` from a plain thread, waiting for the answer.
template <class T, class F>
base::result<std::shared_ptr<const T>> getNow(ttlCache<T>& cache, F f) {
  // Blocks the calling thread until the answer is there and uses a new context that no test
  // cancels. A second, overlapping caller therefore needs a thread of its own.
  return host::syncWait(cache.get(host::context(), asyncLoader<T>(std::move(f))));
}

template <class T, class F>
base::result<std::shared_ptr<const T>> getNow(lruCache<T>& cache, std::string key, F f) {
  return host::syncWait(cache.get(host::context(), std::move(key), asyncLoader<T>(std::move(f))));
}

// A loader that counts its calls and returns a fixed list or error.
struct countedLoader {
  std::atomic<int> calls{0};
  list value{"a", "b"};
  // A default error counts as none, so assigning {} switches the loader back to success.
  base::error fail;

  auto fn() {
    // Captures `this`, so the countedLoader must live until the get has returned.
    return [this]() -> base::result<list> {
      // Counted before the failure check, so failed loads are included in the totals below.
      ++calls;
      if (fail) return fail;
      return value;
    };
  }
};

// Bounded wait for a condition another thread makes true; fails the test on timeout.
template <class Pred>
void waitUntil(Pred pred) {
  // Uses the real steady clock, not fakeClock, because it limits how long a stuck test may hang.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    // ASSERT returns from this helper alone; the test is marked as failed, but its body goes on.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never became true";
    std::this_thread::yield();
  }
}

TEST(ttlCache, ConcurrentGetsShareOneLoad) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing load" : "successful load");
    std::string name = failing ? "test_coalesce_err" : "test_coalesce_ok";
    // Fetched by the cache's name, this reaches the same counters that the cache below raises.
    cacheCounters counters = cacheCounters::forName(name);
    double coalescedBefore = counters.coalesced->value();
    ttlCache<list> cache(name, 30s);

    absl::Notification release;
    std::atomic<int> calls{0};
    auto loader = [&]() -> base::result<list> {
      ++calls;
      release.WaitForNotification();
      if (failing) return base::newError("upstream down");
      return list{"x"};
    };

    // Sized up front, so each thread writes to its own slot and the vector never moves while
    // threads hold references into it.
    std::vector<base::result<ttlCache<list>::valuePtr>> results(10, base::error());
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] { results[i] = getNow(cache, loader); });
    }
    // All but the leader are parked on the flight before it ends.
    waitUntil([&] { return counters.coalesced->value() - coalescedBefore >= 9; });
    release.Notify();
    for (auto& t : threads) t.join();

    EXPECT_EQ(calls.load(), 1);
    for (const auto& r : results) {
      if (failing) {
        ASSERT_FALSE(r.ok());
        // Compares the identity of the error, not its text, so two equal errors from separate
        // loads would not pass.
        EXPECT_EQ(r.err().node(), results[0].err().node()) << "every waiter gets the same error";
      } else {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), results[0].value()) << "every waiter gets the same list object";
        EXPECT_EQ(*r.value(), list{"x"});
      }
    }
  }
}

// A load that waits for `gate` to be cancelled (opened) or for its own context to be done, and
// then succeeds either way with what it has, as the label loaders do.
host::task<base::result<list>> gatedLoad(const host::context& loadCtx, const host::context& gate,
                                         std::atomic<int>* calls, host::context* seen) {
  *seen = loadCtx;  // before the count, which the test waits on to read it
  ++*calls;
  // untilDone waits on one context, so two signals are joined into one: `either` derives from the
  // gate, and the callback passes on the end of the load's context.
  host::cancelSource either(gate);
  host::context::registration reg = loadCtx.onDone([&either] { either.cancel(); });
  co_await host::untilDone(either.ctx());
  // A cancelled load still ends with success and an empty list. The cache cannot tell from the
  // result that it was cut short, which is what the abandon test depends on.
  if (loadCtx.done()) co_return list{};
  co_return list{"x"};
}

TEST(ttlCache, ALoadGoesOnWhileAnyCallerStillWaits) {
  ttlCache<list> cache("test_leave", 30s);
  std::atomic<int> calls{0};
  host::context loadCtx;
  host::cancelSource gate{host::context()};
  auto loader = [&](const host::context& c) { return gatedLoad(c, gate.ctx(), &calls, &loadCtx); };
  cacheCounters counters = cacheCounters::forName("test_leave");
  const double joinedBefore = counters.coalesced->value();

  host::cancelSource leaderCall{host::context()};
  base::result<ttlCache<list>::valuePtr> leaderRes = base::error(), waiterRes = base::error();
  std::thread leader([&] { leaderRes = host::syncWait(cache.get(leaderCall.ctx(), loader)); });
  // The load must be running before the second thread starts; otherwise that thread could become
  // the leader and the roles would be swapped.
  waitUntil([&] { return calls.load() == 1; });
  std::thread waiter([&] { waiterRes = host::syncWait(cache.get(host::context(), loader)); });
  waitUntil([&] { return counters.coalesced->value() - joinedBefore >= 1; });

  // The caller that started the load goes away; another still waits, so the load goes on.
  leaderCall.cancel();
  // The load runs under a context of its own, not that of the call that started it, so the
  // leader's cancellation alone must not reach it.
  EXPECT_FALSE(loadCtx.done());
  // Opens the gate while the load's context is still live, so gatedLoad returns {"x"} and not the
  // empty list.
  gate.cancel();
  leader.join();
  waiter.join();
  ASSERT_TRUE(waiterRes.ok()) << waiterRes.err().text();
  EXPECT_EQ(*waiterRes.value(), list{"x"});
  // Kept: the next caller loads nothing.
  ASSERT_TRUE(getNow(cache, []() -> base::result<list> { return list{"other"}; }).ok());
  EXPECT_EQ(*getNow(cache, []() -> base::result<list> { return list{"other"}; }).value(),
            list{"x"});
  // The two gets above pass a loader that does not touch this counter. It is their {"x"} instead
  // of {"other"} that shows nothing was loaded again.
  EXPECT_EQ(calls.load(), 1);
}

TEST(ttlCache, ALoadEveryCallerLeftIsCancelledAndNotKept) {
  ttlCache<list> cache("test_abandon", 30s);
  std::atomic<int> calls{0};
  host::context loadCtx;
  // Left uncancelled, so the load can end only through its own context.
  host::cancelSource never{host::context()};
  host::cancelSource call{host::context()};
  auto loader = [&](const host::context& c) { return gatedLoad(c, never.ctx(), &calls, &loadCtx); };
  std::thread t([&] { (void)host::syncWait(cache.get(call.ctx(), loader)); });
  waitUntil([&] { return calls.load() == 1; });
  // Must come after the load has started, since the point is to cancel a load in progress.
  call.cancel();  // the only caller leaves: the load is cancelled
  t.join();
  EXPECT_TRUE(loadCtx.done());
  // Its (empty) result was cut short and is not kept: the next caller loads afresh.
  auto fresh = getNow(cache, []() -> base::result<list> { return list{"y"}; });
  ASSERT_TRUE(fresh.ok());
  // An empty list here would mean that the result of the abandoned load had been stored.
  EXPECT_EQ(*fresh.value(), list{"y"});
}

// A load whose callers all left, which then takes until `unwound` to end (as an HTTP request
// being torn down does) and ends with the cancellation.
host::task<base::result<list>> unwindingLoad(const host::context& loadCtx,
                                             const host::context& unwound, host::context* seen,
                                             std::atomic<int>* calls) {
  *seen = loadCtx;
  ++*calls;
  // First wait: the load learns that its callers have left.
  host::untilDone cut(loadCtx);
  co_await cut;
  // Second wait: the load stays unfinished after its cancellation until the test lets it go. This
  // holds open the short interval in which the next caller has to arrive.
  host::untilDone gone(unwound);
  co_await gone;
  co_return base::newError("context canceled");
}

// Found by the soak tool: a search answered 500 "context canceled" although its own call was
// never cancelled, because it had joined a load that every earlier caller had given up on.
TEST(ttlCache, ACallerArrivingWhileAnAbandonedLoadUnwindsLoadsAfresh) {
  ttlCache<list> cache("test_rejoin", 30s);
  cacheCounters counters = cacheCounters::forName("test_rejoin");
  const double joinedBefore = counters.coalesced->value();
  std::atomic<int> calls{0};
  host::context firstLoad;
  host::cancelSource unwound{host::context()};
  auto abandoned = [&](const host::context& c) {
    return unwindingLoad(c, unwound.ctx(), &firstLoad, &calls);
  };
  host::cancelSource call{host::context()};
  std::thread first([&] { (void)host::syncWait(cache.get(call.ctx(), abandoned)); });
  waitUntil([&] { return calls.load() == 1; });
  call.cancel();  // the only caller leaves; the load is cancelled but has not ended yet
  // The late caller may start only once the cancellation has reached the load; before that,
  // joining it would be correct.
  waitUntil([&] { return firstLoad.done(); });

  std::atomic<bool> lateDone{false};
  base::result<ttlCache<list>::valuePtr> late = base::error();
  std::thread lateCaller([&] {
    late = getNow(cache, []() -> base::result<list> { return list{"fresh"}; });
    lateDone = true;
  });
  // Ends on either outcome: the late caller finished with its own load, or it joined the dying
  // one. Waiting for the first alone would stall until the timeout in the second case, because the
  // old load is released only afterwards.
  waitUntil([&] { return lateDone.load() || counters.coalesced->value() > joinedBefore; });
  // The old load ends after the new value has been stored, which is the order the last check
  // needs.
  unwound.cancel();
  first.join();
  lateCaller.join();

  ASSERT_TRUE(late.ok()) << late.err().text();
  EXPECT_EQ(*late.value(), list{"fresh"});
  // No rise means the late caller did not wait on the abandoned load.
  EXPECT_EQ(counters.coalesced->value(), joinedBefore);
  // The abandoned load's end keeps nothing and leaves the new value in place.
  auto next = getNow(cache, []() -> base::result<list> { return list{"other"}; });
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next.value(), list{"fresh"});
}

// Age is counted from the end of the load, and a value whose age equals the TTL is already stale.
// With a 5 s load, 34 s after the start the value is 29 s old and fresh; at 35 s it is 30 s old
// and gets reloaded.
TEST(ttlCache, ExpiresExactlyAtTTLCountedFromTheEndOfTheLoad) {
  struct testCase {
    const char* name;
    std::chrono::seconds loadTakes;
    std::chrono::seconds after;  // since the load started
    bool reloads;
  };
  const testCase cases[] = {
      {"fresh at 29 s", 0s, 29s, false},
      {"stale at 30 s", 0s, 30s, true},
      {"stale long after", 0s, 3600s, true},
      {"slow load: fresh 34 s after its start", 5s, 34s, false},
      {"slow load: stale 35 s after its start", 5s, 35s, true},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeClock clock;
    ttlCache<list> cache("test_expiry", 30s, clock.fn());
    std::atomic<int> calls{0};
    auto loader = [&]() -> base::result<list> {
      ++calls;
      // Moves the clock inside the loader, which makes the load itself appear to take time.
      clock.advance(tc.loadTakes);
      return list{std::to_string(calls.load())};
    };
    auto first = getNow(cache, loader);
    ASSERT_TRUE(first.ok());
    // The first load has already moved the clock by loadTakes, so just the remainder is added: 35
    // s less 5 s gives 30 s.
    clock.advance(tc.after - tc.loadTakes);
    auto second = getNow(cache, loader);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(calls.load(), tc.reloads ? 2 : 1);
    // Compares pointers: a hit hands out the same object, a reload a new one.
    EXPECT_EQ(second.value() == first.value(), !tc.reloads);
  }
}

TEST(ttlCache, ErrorsAreNotCachedAndStaleValuesNeverReturned) {
  fakeClock clock;
  ttlCache<list> cache("test_errors", 30s, clock.fn());
  countedLoader loader;

  loader.fail = base::newError("boom");
  EXPECT_EQ(getNow(cache, loader.fn()).err().text(), "boom");
  EXPECT_EQ(getNow(cache, loader.fn()).err().text(), "boom");
  EXPECT_EQ(loader.calls.load(), 2) << "a failure is not cached";

  loader.fail = {};
  loader.value = {};
  auto empty = getNow(cache, loader.fn());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value()->empty());
  ASSERT_TRUE(getNow(cache, loader.fn()).ok());
  // Two failed loads and one good one make three; the last get was a hit although the list is
  // empty.
  EXPECT_EQ(loader.calls.load(), 3) << "an empty list is a value like any other";

  // One second past the TTL, so the stored empty list is stale and the next get must load.
  clock.advance(31s);
  loader.fail = base::newError("reload failed");
  auto failed = getNow(cache, loader.fn());
  EXPECT_EQ(failed.err().text(), "reload failed") << "the stale list must not be served";
  EXPECT_EQ(getNow(cache, loader.fn()).err().text(), "reload failed");

  loader.fail = {};
  loader.value = {"new"};
  auto fresh = getNow(cache, loader.fn());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh.value(), list{"new"});
  // Six in total: two failures, the empty list, two failed reloads and the final success.
  EXPECT_EQ(loader.calls.load(), 6);
}

TEST(ttlCache, LateArrivalAfterAFlightStoredDoesNotLoadAgain) {
  ttlCache<list> cache("test_late", 30s);
  absl::Notification lateChecked, leaderDone, releaseLeader;
  // Each thread has its own copy, so the hook, which runs on the calling thread, can hold back the
  // late caller and let the leader pass.
  thread_local bool isLate = false;
  // Runs after a caller has found no fresh value and before it joins or starts a load. Pausing
  // there lets the leader's whole load fit into that gap.
  cache.setBeforeFlightHookForTest([&] {
    if (!isLate) return;
    lateChecked.Notify();
    leaderDone.WaitForNotification();
  });

  countedLoader leaderLoader, lateLoader;
  base::result<ttlCache<list>::valuePtr> leaderRes = base::error(), lateRes = base::error();
  std::thread leader([&] {
    leaderRes = getNow(cache, [&]() -> base::result<list> {
      releaseLeader.WaitForNotification();
      return leaderLoader.fn()();
    });
  });
  std::thread late([&] {
    isLate = true;
    lateRes = getNow(cache, lateLoader.fn());
  });
  lateChecked.WaitForNotification();  // the late caller saw no fresh value
  releaseLeader.Notify();
  leader.join();
  // Comes after the join, so the leader's value is stored before the late caller moves on. By then
  // there is no load left to join, and the caller has to look at the stored value again.
  leaderDone.Notify();
  late.join();

  ASSERT_TRUE(leaderRes.ok());
  ASSERT_TRUE(lateRes.ok());
  EXPECT_EQ(lateLoader.calls.load(), 0);
  EXPECT_EQ(lateRes.value(), leaderRes.value());
}

TEST(ttlCache, ThrowingLoaderReleasesWaiters) {
  std::string name = "test_throw";
  cacheCounters counters = cacheCounters::forName(name);
  double loadsBefore = counters.loads->value();
  double before = counters.coalesced->value();
  ttlCache<list> cache(name, 30s);
  absl::Notification release;
  // Begins as a success with a null pointer, so the failure expected at the end can only have been
  // written by the waiter.
  base::result<ttlCache<list>::valuePtr> waiterRes = ttlCache<list>::valuePtr();
  std::thread leader([&] {
    // The exception travels through the cache and syncWait to the caller that ran the loader; the
    // waiter gets an error result instead.
    EXPECT_THROW(getNow(cache,
                        [&]() -> base::result<list> {
                          release.WaitForNotification();
                          throw std::runtime_error("bug");
                        }),
                 std::runtime_error);
  });
  // The loader is still blocked at this point, so this works only because a load is counted when
  // it starts, not when it ends.
  waitUntil([&] { return counters.loads->value() > loadsBefore; });
  // The waiter's own loader would succeed, so an error in its result must come from the leader's
  // load.
  std::thread waiter(
      [&] { waiterRes = getNow(cache, []() -> base::result<list> { return list{}; }); });
  waitUntil([&] { return counters.coalesced->value() > before; });
  release.Notify();
  leader.join();
  waiter.join();
  EXPECT_FALSE(waiterRes.ok());
}

// Traced: the first get is a miss with a load, the next two are hits, and after exactly 30 s the
// value is stale, giving a second miss and load. Nothing overlaps, so no waits are counted.
TEST(ttlCache, CountsHitsMissesLoadsAndWaits) {
  fakeClock clock;
  std::string name = "test_counters";
  cacheCounters c = cacheCounters::forName(name);
  const double hits = c.hits->value(), misses = c.misses->value(), loads = c.loads->value(),
               waits = c.coalesced->value();
  ttlCache<list> cache(name, 30s, clock.fn());
  countedLoader loader;
  getNow(cache, loader.fn());
  getNow(cache, loader.fn());
  getNow(cache, loader.fn());
  clock.advance(30s);
  getNow(cache, loader.fn());
  EXPECT_EQ(c.hits->value() - hits, 2);
  EXPECT_EQ(c.misses->value() - misses, 2);
  EXPECT_EQ(c.loads->value() - loads, 2);
  EXPECT_EQ(c.coalesced->value() - waits, 0);
}

// Capacity is ten and keys() lists the most recent use first. In the second case the hit on A
// moves it to the front, which leaves B as the oldest when K arrives.
TEST(lruCache, EvictsExactlyTheLeastRecentlyUsed) {
  struct testCase {
    const char* name;
    std::vector<std::string> uses;
    std::vector<std::string> keys;  // most recent first
  };
  const testCase cases[] = {
      {"A..J then K evicts A",
       {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"},
       {"K", "J", "I", "H", "G", "F", "E", "D", "C", "B"}},
      {"A reused then K evicts B",
       {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "A", "K"},
       {"K", "A", "J", "I", "H", "G", "F", "E", "D", "C"}},
      {"keys differ by letter case", {"ann", "Ann"}, {"Ann", "ann"}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    lruCache<list> cache("test_lru", 10, 30s);
    countedLoader loader;
    for (const std::string& k : tc.uses) ASSERT_TRUE(getNow(cache, k, loader.fn()).ok());
    EXPECT_EQ(cache.keys(), tc.keys);
  }

  // An evicted user loads again; a kept one, however long ago it was used, does not.
  fakeClock clock;
  lruCache<list> cache("test_lru", 10, 30s, clock.fn());
  countedLoader loader;
  // Eleven keys for ten places: eleven loads, after which B to K remain and B is the oldest.
  for (char k = 'A'; k <= 'K'; ++k) getNow(cache, std::string(1, k), loader.fn());
  ASSERT_EQ(loader.calls.load(), 11);
  // Still held, so no load follows. The hit moves B to the front and leaves C as the next to go.
  getNow(cache, "B", loader.fn());
  EXPECT_EQ(loader.calls.load(), 11);
  // A was pushed out by K, so this is load 12; it evicts C and leaves K in place.
  getNow(cache, "A", loader.fn());
  EXPECT_EQ(loader.calls.load(), 12);
  clock.advance(1h);
  getNow(cache, "K", loader.fn());
  EXPECT_EQ(loader.calls.load(), 13) << "a stale entry reloads on its next get";
}

TEST(lruCache, FailedLoadKeepsTheEntryAndRetries) {
  lruCache<list> cache("test_lru_err", 10, 30s);
  countedLoader loader;
  loader.fail = base::newError("denied");
  // The temporary loader lives until the end of the statement, and getNow does not return before
  // the load is done.
  getNow(cache, "A", countedLoader().fn());
  EXPECT_FALSE(getNow(cache, "B", loader.fn()).ok());
  // The key takes its place at the front even though its load failed and left no value; the next
  // get for it tries again.
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"B", "A"}));
  EXPECT_FALSE(getNow(cache, "B", loader.fn()).ok());
  EXPECT_EQ(loader.calls.load(), 2);
}

TEST(lruCache, LoadsOfDifferentUsersRunInParallel) {
  lruCache<list> cache("test_lru_par", 10, 30s);
  absl::Notification bDone;
  std::thread a([&] {
    // Only finishes when B's load can run while A's is still going.
    auto r = getNow(cache, "A", [&]() -> base::result<list> {
      // The time limit turns a cache that runs loads one at a time into a failed check instead of
      // a test that hangs.
      if (!bDone.WaitForNotificationWithTimeout(absl::Seconds(10))) {
        return base::newError("B's load was held up by A's");
      }
      return list{"a"};
    });
    EXPECT_TRUE(r.ok()) << r.err().text();
  });
  // Runs on the main thread and must return before bDone is set, which is what A's loader waits
  // for.
  auto r = getNow(cache, "B", [] { return base::result<list>(list{"b"}); });
  bDone.Notify();
  a.join();
  EXPECT_TRUE(r.ok());
}

TEST(lruCache, EvictionDuringALoadStillAnswersItsCallers) {
  lruCache<list> cache("test_lru_evict", 10, 30s);
  absl::Notification started, release;
  base::result<lruCache<list>::valuePtr> res = base::error();
  std::thread a([&] {
    res = getNow(cache, "A", [&]() -> base::result<list> {
      started.Notify();
      release.WaitForNotification();
      return list{"a"};
    });
  });
  // A has to hold its place in the cache before the other keys arrive, or there would be nothing
  // to evict.
  started.WaitForNotification();
  countedLoader other;
  // B to K are ten keys, just enough to fill the cache and push out A while its load is still
  // blocked.
  for (char k = 'B'; k <= 'K'; ++k) getNow(cache, std::string(1, k), other.fn());  // evicts A
  release.Notify();
  a.join();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res.value(), list{"a"});
  countedLoader again;
  getNow(cache, "A", again.fn());
  // The value reached A's waiting caller but was not put back under the key, so this get loads
  // once more.
  EXPECT_EQ(again.calls.load(), 1) << "the detached entry's value is gone";
}

}  // namespace
}  // namespace plugin
