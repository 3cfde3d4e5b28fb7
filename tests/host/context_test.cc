/*
 * Checks how cancellation travels: from a cancelSource down to contexts derived from it, to onDone
 * callbacks and to threads blocked in waitFor, but not up to the parent.
 */
#include "host/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace host {
namespace {

TEST(context, BackgroundIsNeverDone) {
  context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_EQ(bg.plugin(), nullptr);
}

TEST(context, CancelReachesChildrenAndCallbacksOnce) {
  context bg;
  cancelSource parent(bg);
  cancelSource child(parent.ctx());
  std::atomic<int> calls{0};
  auto reg = child.ctx().onDone([&] { calls++; });
  parent.cancel();
  // The second cancel must have no effect, so calls stays at 1.
  parent.cancel();
  EXPECT_TRUE(child.ctx().done());
  EXPECT_EQ(child.ctx().err().text(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  // Registering on a done context runs the callback at once.
  auto late = child.ctx().onDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(context, ChildCancelLeavesParentAlone) {
  context bg;
  cancelSource parent(bg);
  cancelSource child(parent.ctx());
  child.cancel(base::newError("first failure"));
  EXPECT_TRUE(child.ctx().done());
  EXPECT_EQ(child.ctx().err().text(), "first failure");
  EXPECT_FALSE(parent.ctx().done());
}

TEST(context, RemovedRegistrationDoesNotRun) {
  context bg;
  cancelSource src(bg);
  bool ran = false;
  {
    // Destroying the registration at the end of this scope withdraws the callback before the
    // cancel below.
    auto reg = src.ctx().onDone([&] { ran = true; });
  }
  src.cancel();
  EXPECT_FALSE(ran);
}

TEST(context, WaitForWakesOnCancel) {
  context bg;
  cancelSource src(bg);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.cancel();
  });
  // True means the context ended and false means the time ran out. The 10 s limit is far above the
  // 20 ms until the cancel, so a missed wake-up shows as a failure.
  EXPECT_TRUE(src.ctx().waitFor(std::chrono::seconds(10)));
  t.join();
  EXPECT_FALSE(cancelSource(bg).ctx().waitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace host
