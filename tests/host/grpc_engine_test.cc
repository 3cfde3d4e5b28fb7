/*
 * Tests the event engine that newGrpcEngine() returns: tasks and timers run on its own threads,
 * timers can be cancelled, and connections, listeners and lookups are refused. The last test goes
 * through gRPC's own factory function after useOwnGrpcEngine() to see that it gives the same kind
 * of engine. Results come back from engine threads, so the tests wait on notifications or a
 * counter before they read what a callback wrote.
 */
#include "host/grpc_engine.h"

#include <absl/synchronization/blocking_counter.h>
#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace {

namespace ee = grpc_event_engine::experimental;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::unique_ptr<ee::EventEngine> engine() {
  std::unique_ptr<ee::EventEngine> e = newGrpcEngine();
  EXPECT_NE(e, nullptr);
  return e;
}

// A closure that reports its run. Run() does not delete it, so a test can keep it on the stack, as
// long as it outlives the timer or task that points to it.
class flagClosure final : public ee::EventEngine::Closure {
 public:
  void Run() override { ran.Notify(); }
  absl::Notification ran;
};

TEST(grpcEngine, RunsTasksOnItsThreadsAndOneBlockedTaskLeavesTheOther) {
  auto e = engine();
  EXPECT_FALSE(e->IsWorkerThread());

  // The first task waits for the second: with one thread the second would never run.
  absl::Notification secondRan;
  absl::Notification firstDone;
  bool firstOnWorker = false;
  e->Run([&] {
    firstOnWorker = e->IsWorkerThread();
    secondRan.WaitForNotification();
    firstDone.Notify();
  });
  flagClosure second;
  e->Run(&second);
  const bool secondInTime = second.ran.WaitForNotificationWithTimeout(absl::Seconds(30));
  // Opened whether or not the second task ran in time, so that an engine with one thread ends in a
  // failed check and not in a first task blocked for good.
  secondRan.Notify();
  // The notification also orders the threads: `firstOnWorker` is a plain bool and may be read only
  // after it.
  ASSERT_TRUE(firstDone.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_TRUE(secondInTime);
  EXPECT_TRUE(firstOnWorker);
}

TEST(grpcEngine, TimersRunInDueOrderAndNeverEarly) {
  auto e = engine();
  absl::Mutex mu;
  std::vector<int> order;
  std::vector<bool> early;
  absl::BlockingCounter left(3);
  // Far enough apart that the order cannot depend on how fast this thread schedules them.
  auto schedule = [&](int ms) {
    const clk::time_point asked = clk::now();
    // `ms` and `asked` are copied because the callback runs after schedule() has returned; the
    // rest is captured by reference and lives until the end of the test.
    e->RunAfter(std::chrono::milliseconds(ms), [&, ms, asked] {
      absl::MutexLock l(&mu);
      order.push_back(ms);
      early.push_back(clk::now() - asked < std::chrono::milliseconds(ms));
      left.DecrementCount();
    });
  };
  schedule(600);
  schedule(-5);  // a time already past runs as soon as possible
  schedule(300);
  left.Wait();
  // The last callback counts down while it still holds `mu`, so taking the lock waits until it has
  // let go.
  absl::MutexLock l(&mu);
  EXPECT_THAT(order, ElementsAre(-5, 300, 600));
  EXPECT_THAT(early, ElementsAre(false, false, false));
}

TEST(grpcEngine, CancelStopsOnlyATimerThatHasNotComeDue) {
  auto e = engine();

  // A function cancelled is destroyed, so what it holds is let go.
  auto held = std::make_shared<int>(1);
  auto pending = e->RunAfter(1h, [held] { ADD_FAILURE() << "a cancelled timer ran"; });
  // One reference is held here and one by the function stored in the engine.
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(e->Cancel(pending));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(e->Cancel(pending));

  // A closure stays the caller's: cancelled, it is neither run nor deleted.
  flagClosure never;
  EXPECT_TRUE(e->Cancel(e->RunAfter(1h, &never)));
  EXPECT_FALSE(never.ran.HasBeenNotified());

  // The largest duration means "never", not a time that wraps round into the past.
  flagClosure forever;
  auto far = e->RunAfter(ee::EventEngine::Duration::max(), &forever);
  EXPECT_FALSE(forever.ran.WaitForNotificationWithTimeout(absl::Milliseconds(50)));
  // The engine still points to `forever` on this stack, so the timer has to be cancelled before
  // the test returns.
  EXPECT_TRUE(e->Cancel(far));

  flagClosure soon;
  auto ran = e->RunAfter(0ms, &soon);
  ASSERT_TRUE(soon.ran.WaitForNotificationWithTimeout(absl::Seconds(30)));
  // Cancel() reports true only when it kept a timer from running: not for one that has run, nor
  // for a handle that names none.
  EXPECT_FALSE(e->Cancel(ran));
  EXPECT_FALSE(e->Cancel(ee::EventEngine::TaskHandle{{0, 0}}));
}

// Endpoint settings with nothing set: each lookup answers that the key is absent.
class noConfig final : public ee::EndpointConfig {
 public:
  absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
  absl::optional<absl::string_view> GetString(absl::string_view) const override {
    return absl::nullopt;
  }
  void* GetVoidPointer(absl::string_view) const override { return nullptr; }
};

TEST(grpcEngine, ConnectionsListenersAndLookupsFailAtOnce) {
  auto e = engine();
  noConfig config;

  EXPECT_EQ(
      e->CreateListener([](auto, auto) {}, [](absl::Status) {}, config, nullptr).status().code(),
      absl::StatusCode::kUnimplemented);

  absl::Notification connected;
  absl::StatusCode connectCode = absl::StatusCode::kOk;
  // Connect() reports its refusal through the callback, unlike CreateListener(), which returns it,
  // so the test waits for the call before it reads the code.
  e->Connect(
      [&](absl::StatusOr<std::unique_ptr<ee::EventEngine::Endpoint>> r) {
        connectCode = r.status().code();
        connected.Notify();
      },
      ee::EventEngine::ResolvedAddress(), config, ee::MemoryAllocator(), 1s);
  ASSERT_TRUE(connected.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(connectCode, absl::StatusCode::kUnimplemented);

  absl::Notification resolved;
  absl::StatusCode lookupCode = absl::StatusCode::kOk;
  auto resolver = e->GetDNSResolver({});
  // A resolver is handed out all the same; it is the lookup made through it that fails.
  resolver->LookupHostname(
      [&](absl::StatusOr<std::vector<ee::EventEngine::ResolvedAddress>> r) {
        lookupCode = r.status().code();
        resolved.Notify();
      },
      "localhost", "80", 1s);
  ASSERT_TRUE(resolved.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(lookupCode, absl::StatusCode::kUnimplemented);
}

TEST(grpcEngine, GrpcMakesItsEnginesHereOnceInstalled) {
  ASSERT_FALSE(useOwnGrpcEngine());
  ASSERT_FALSE(useOwnGrpcEngine());  // a second call changes nothing
  std::shared_ptr<ee::EventEngine> made = ee::CreateEventEngine();
  absl::Notification ran;
  bool onOurThread = false;
  made->Run([&] {
    // Asks a second, fresh engine whether this thread is one of its workers. The answer is true
    // only if engines share their threads and gRPC's factory made one of them.
    onOurThread = newGrpcEngine()->IsWorkerThread();
    ran.Notify();
  });
  ASSERT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_TRUE(onOurThread);
}

}  // namespace
}  // namespace host
