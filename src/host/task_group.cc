/*
 * Queues tasks for detached worker threads and lets each group wait for its own. A task started by
 * go passes through one process-wide queue; the worker that takes it records the task's error
 * first and lowers the group's running count second. That order lets wait return the first error
 * as soon as the count is zero.
 */
#include "host/task_group.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <deque>
#include <thread>

namespace host {
namespace {

// An elastic pool: a task goes to an idle thread, or to a new one when none is idle. Threads
// that stay idle for idleExit end.
class elasticPool {
 public:
  void submit(std::function<void()> fn) {
    absl::MutexLock l(&mu_);
    queue_.push_back(std::move(fn));
    // Each queued task needs an idle thread of its own. With one idle thread, a second task queued
    // before the first is taken gives 1 >= 2, false, so a thread is started.
    if (idle_ >= queue_.size()) return;  // an idle thread will take it
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }

 private:
  static constexpr absl::Duration idleExit = absl::Seconds(30);

  void worker() {
    absl::MutexLock l(&mu_);
    for (;;) {
      ++idle_;
      // True whenever work is there on return, so a task arriving just at the timeout is still
      // taken.
      bool got = mu_.AwaitWithTimeout(absl::Condition(this, &elasticPool::hasWork), idleExit);
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      mu_.Unlock();
      fn();
      // Destroys the task's captures while mu_ is free; a destructor that called submit would
      // deadlock under it.
      fn = nullptr;
      mu_.Lock();
    }
  }

  bool hasWork() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty(); }

  absl::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  size_t threads_ ABSL_GUARDED_BY(mu_) = 0;
};

elasticPool& pool() {
  // Never destroyed: detached workers may still be parked on it at exit.
  static elasticPool* p = new elasticPool();
  return *p;
}

}  // namespace

void runOnPool(std::function<void()> fn) { pool().submit(std::move(fn)); }

struct taskGroup::state {
  explicit state(const context& parent) : src(parent) {}

  void finish(base::error err) {
    bool cancel = false;
    {
      absl::MutexLock l(&mu);
      if (err && !first) {
        first = err;
        cancel = true;
      }
    }
    if (cancel) src.cancel();
  }

  void done() {
    absl::MutexLock l(&mu);
    --running;
  }

  cancelSource src;
  absl::Mutex mu;
  int running ABSL_GUARDED_BY(mu) = 0;
  base::error first ABSL_GUARDED_BY(mu);
};

taskGroup::taskGroup(const context& parent) : state_(std::make_shared<state>(parent)) {}

taskGroup::~taskGroup() { wait(); }

const context& taskGroup::ctx() const { return state_->src.ctx(); }

void taskGroup::go(std::function<base::error()> fn) {
  {
    absl::MutexLock l(&state_->mu);
    // Counted before the hand-over, or wait could see zero with the task still queued.
    ++state_->running;
  }
  // The copied pointer keeps the state alive until done has released mu, even if the group is
  // already gone.
  runOnPool([s = state_, fn = std::move(fn)] {
    s->finish(fn());
    s->done();
  });
}

void taskGroup::run(const std::function<base::error()>& fn) { state_->finish(fn()); }

base::error taskGroup::wait() {
  absl::MutexLock l(&state_->mu);
  state_->mu.Await(absl::Condition(
      +[](int* running) { return *running == 0; }, &state_->running));
  return state_->first;
}

}  // namespace host
