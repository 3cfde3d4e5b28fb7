#include "host/async.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/context.h"
#include "host/http_client.h"
#include "support.h"

namespace host {
namespace {

using ::testing::ElementsAre;

// A door coroutines wait at until the test opens it; they resume on the pool.
class gate {
 public:
  auto wait() {
    struct awaiter {
      gate* g;
      bool await_ready() {
        absl::MutexLock l(&g->mu_);
        return g->open_;
      }
      // Checks open_ again under the lock, because open() may have run since await_ready()
      // returned false. Returning false continues the coroutine at once; a handle pushed after
      // open() took the list would never be resumed.
      bool await_suspend(std::coroutine_handle<> h) {
        absl::MutexLock l(&g->mu_);
        if (g->open_) return false;
        g->waiting_.push_back(h);
        return true;
      }
      void await_resume() {}
    };
    return awaiter{this};
  }
  void open() {
    std::vector<std::coroutine_handle<>> waiting;
    {
      absl::MutexLock l(&mu_);
      open_ = true;
      // Taking the whole list under the lock means a handle is posted once, even if open() is
      // called again. The posting happens after the lock is released, so a resumed coroutine can
      // use the gate without contending with this call.
      waiting.swap(waiting_);
    }
    for (auto h : waiting) workerPool::cpu().post([h] { h.resume(); });
  }
  size_t waiting() {
    absl::MutexLock l(&mu_);
    return waiting_.size();
  }

 private:
  absl::Mutex mu_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::coroutine_handle<>> waiting_ ABSL_GUARDED_BY(mu_);
};

task<int> value(int v) { co_return v; }

task<std::thread::id> threadOfNested() {
  int a = co_await value(20);
  int b = co_await value(22);
  EXPECT_EQ(a + b, 42);
  co_return std::this_thread::get_id();
}

task<int> afterGate(gate* g, int v) {
  co_await g->wait();
  co_return v;
}

// The exception is thrown after a nested await has completed, and it reaches the test through
// whatever awaits this task.
task<int> failing() {
  co_await value(0);
  throw std::runtime_error("boom");
}

TEST(task, RunsOnTheAwaitingThreadUntilItSuspends) {
  // Nothing waits: the whole chain runs on the calling thread.
  EXPECT_EQ(syncWait(threadOfNested()), std::this_thread::get_id());

  gate g;
  // Opening only after the coroutine is parked forces a real suspension; an earlier open() would
  // let await_ready() skip it.
  std::thread opener([&] {
    while (g.waiting() == 0) std::this_thread::yield();
    g.open();
  });
  EXPECT_EQ(syncWait(afterGate(&g, 7)), 7);
  opener.join();

  EXPECT_THROW(syncWait(failing()), std::runtime_error);
}

// A container's cpuset, not the machine's count, sizes the pools: a thread narrowed to one CPU
// (run on its own, since the mask is inherited by threads started after it) counts one.
TEST(usableCores, FollowsTheAffinityMask) {
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usableCores(), CPU_COUNT(&all));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usableCores(), 1);
  }).join();
}

// The pool's threads yield to the rest of the process when the machine is busy.
TEST(workerPool, CpuPoolRunsBelowTheProcesssPriority) {
  // getpriority() can return -1 as a valid priority, so only errno, cleared beforehand, tells a
  // failure apart.
  errno = 0;
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  // -100 lies outside the nice range of -20 to 19, so it cannot pass for a measured value.
  std::atomic<int> theirs{-100};
  absl::Notification done;
  workerPool::cpu().post([&] {
    theirs = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    done.Notify();
  });
  done.WaitForNotification();
  // Nice values stop at 19, hence the cap: if the test ran at 15 and the pool added 10, the
  // expected value would be 19 and not 25.
  EXPECT_EQ(theirs.load(), std::min(19, mine + workerPool::cpuPoolNice));
}

// Run in a process of its own: the pool as a user whom a task limit binds.
void poolUnderATaskLimit() {
  if (!testsupport::becomeNobody(0)) std::_Exit(10);
  try {
    workerPool none(4);
    std::_Exit(12);
  } catch (const std::system_error&) {
  }
  // Room for a few: the limit counts every thread the user runs.
  if (!testsupport::becomeNobody(testsupport::tasksOfUser(testsupport::nobodyUID) + 3)) {
    std::_Exit(13);
  }
  workerPool some(8);
  if (some.size() < 1 || some.size() >= 8) std::_Exit(14);
  absl::Notification ran;
  some.post([&] { ran.Notify(); });
  std::_Exit(ran.WaitForNotificationWithTimeout(absl::Seconds(30)) ? 0 : 15);
}

// A container's pids limit may leave fewer threads than cores: the pool works with those it could
// start, and one that cannot start any says so instead of ending the process.
TEST(workerPool, StartsWhatATaskLimitLeavesAndFailsCleanlyWithNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user that a task limit binds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(poolUnderATaskLimit(), ::testing::ExitedWithCode(0), "");
}

TEST(whenAll, KeepsTaskOrderAndEndsOnlyAfterEveryTask) {
  gate first;
  std::vector<task<int>> tasks;
  tasks.push_back(afterGate(&first, 1));  // ends last
  tasks.push_back(value(2));
  tasks.push_back(afterGate(&first, 3));
  std::atomic<bool> ended{false};
  std::thread opener([&] {
    while (first.waiting() < 2) std::this_thread::yield();
    // Both gated tasks are parked here, so whenAll must not have returned yet, although the second
    // task needs no gate.
    EXPECT_FALSE(ended.load());
    first.open();
  });
  std::vector<int> got = syncWait(whenAll(std::move(tasks)));
  ended = true;
  opener.join();
  EXPECT_THAT(got, ElementsAre(1, 2, 3));

  // A failure is rethrown, but only once the others have ended: nothing still writes into the
  // results when the caller unwinds.
  gate second;
  std::vector<task<int>> mixed;
  mixed.push_back(failing());
  mixed.push_back(afterGate(&second, 5));
  std::thread opener2([&] {
    while (second.waiting() < 1) std::this_thread::yield();
    second.open();
  });
  EXPECT_THROW(syncWait(whenAll(std::move(mixed))), std::runtime_error);
  opener2.join();

  // With no tasks there is no last completion to wake the caller, so an empty list has to finish
  // by itself.
  EXPECT_TRUE(syncWait(whenAll(std::vector<task<int>>{})).empty());
}

TEST(whenAll, ManyTasksCompletingAtOnceUseNoExtraThreads) {
  // 20,000 tasks that end at once: no thread per task, no deep stack.
  std::vector<task<int>> tasks;
  for (int i = 0; i < 20000; ++i) tasks.push_back(value(i));
  std::vector<int> got = syncWait(whenAll(std::move(tasks)));
  ASSERT_EQ(got.size(), 20000u);
  EXPECT_EQ(got.back(), 19999);
}

struct windowProbe {
  gate slow;
  std::atomic<int> inFlight{0};
  std::atomic<int> peak{0};
  std::atomic<int> fastDone{0};
};

task<void> probeItem(windowProbe* p, std::size_t i) {
  int now = ++p->inFlight;
  int peak = p->peak.load();
  // Raises peak to now unless it is already as high. A failed exchange reloads peak: with now 3
  // and peak read as 2, a concurrent store of 4 makes the exchange fail, and 3 > 4 then ends the
  // loop.
  while (now > peak && !p->peak.compare_exchange_weak(peak, now)) {
  }
  if (i == 0) {
    co_await p->slow.wait();  // the first item is slow
  } else {
    co_await resumeOnPool{};
    ++p->fastDone;
  }
  --p->inFlight;
}

TEST(forEachWindowed, ASlowItemHoldsOnlyItsOwnSlot) {
  windowProbe p;
  // Item 0 keeps one of the 4 slots, so the other 63 items must pass through the remaining three.
  // If items ran in batches of 4, fastDone would stop at 3 and this loop would never end.
  std::thread opener([&] {
    // Every fast item finishes while the slow first one still holds its slot.
    while (p.fastDone.load() < 63) std::this_thread::yield();
    p.slow.open();
  });
  syncWait(forEachWindowed(64, 4, [&p](std::size_t i) { return probeItem(&p, i); }));
  opener.join();
  EXPECT_EQ(p.fastDone.load(), 63);
  EXPECT_LE(p.peak.load(), 4);
  EXPECT_EQ(p.inFlight.load(), 0);
}

// The URL is taken by value so that the coroutine frame owns it across the suspension. The thread
// id is read after the co_await, which makes it the thread that resumed the caller.
task<exchangeOutcome> fetchOnce(httpClient* c, std::string url, std::thread::id* resumedOn) {
  outboundRequest req{.url = url};
  context bg;
  exchangeOutcome r = co_await c->fetch(bg, std::move(req));
  *resumedOn = std::this_thread::get_id();
  co_return r;
}

TEST(httpClientFetch, ResumesOnThePoolWithTheLoopsDuration) {
  httplib::Server srv;
  srv.set_keep_alive_max_count(1);
  srv.Get("/x", [](const httplib::Request&, httplib::Response& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w.set_content("ok", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto client = httpClient::create({});
  ASSERT_TRUE(client.ok());
  std::thread::id resumedOn;
  exchangeOutcome r = syncWait(
      fetchOnce(client->get(), "http://127.0.0.1:" + std::to_string(port) + "/x", &resumedOn));
  srv.stop();
  t.join();
  ASSERT_TRUE(r.response.ok()) << r.response.err().text();
  EXPECT_EQ(r.response->body, "ok");
  // The handler sleeps 30 ms before it answers, so a shorter duration would mean that elapsed
  // misses part of the exchange.
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(30));
  EXPECT_NE(resumedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace host
