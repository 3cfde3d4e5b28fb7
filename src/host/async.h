// Asynchronous work without a thread per call: coroutine tasks, one fixed worker pool, joins.
//
// A `task<T>` is a coroutine that starts when it is awaited and runs on the awaiting thread until
// it first suspends, so a task that never waits (a warm cache, /version) costs no thread hop.
// Waiting on an upstream suspends the coroutine and frees the thread: the HTTP event loop
// completes the exchange and the coroutine resumes on `workerPool::cpu()`, a fixed set of threads
// sized to the cores. No code path starts a thread per call or per task.
//
// Fan-out is built from completions: `whenAll` runs tasks side by side and resumes its awaiter
// once the last one ends, with the results in task order; `forEachWindowed` keeps at most a given
// number of tasks in flight and starts the next as soon as any one finishes (a sliding window).
// Every frame is owned by exactly one awaiter, so a throw or an early return unwinds nothing that
// a child still writes into: a join returns only after all its children have ended.
//
// `spawn` runs a task with nobody awaiting it (the gRPC layer starts each call this way);
// `syncWait` blocks the calling thread until a task ends. Only tests, tools and start-up code
// call it; it must never run on a pool thread.
//
//   host::task<int> twice(host::httpClient& c, host::context ctx) {
//     host::exchangeOutcome r = co_await c.fetch(ctx, {.url = "http://127.0.0.1:1/x"});
//     co_return r.response.ok() ? 2 : 0;
//   }
//   int n = host::syncWait(twice(*client, ctx));
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "host/context.h"
#include "host/internal/async_detail.h"

namespace host {

// The CPUs this process may run on: its affinity mask, which a container's cpuset narrows (the
// machine's count where the mask cannot be read). At least 1.
int usableCores();

// A fixed pool of threads running posted functions in order of arrival. Thread-safe.
class workerPool {
 public:
  // Starts `threads` threads, or as many as a task limit lets start (at least one; throws
  // std::system_error when not one can be). `niceIncrement` lowers the threads' scheduling
  // priority by that much below the process's (capped at the lowest, 19).
  explicit workerPool(int threads, int niceIncrement = 0);
  // Lets queued work finish, then joins the threads.
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  void post(std::function<void()> fn);
  int size() const { return static_cast<int>(threads_.size()); }
  // Whether the calling thread is one of this pool's.
  bool runsHere() const;

  // The process's pool for CPU work and for resuming coroutines: one thread per core, at least
  // two, at `cpuPoolNice` below the process's priority. Started on first use and never destroyed;
  // throws std::system_error while not one of its threads can be started (the next use tries
  // again).
  static workerPool& cpu();
  // When the machine is busy, the threads that receive calls and move their bytes (gRPC's) go
  // before the searches running here: a cheap call is not kept waiting behind expensive ones.
  static constexpr int cpuPoolNice = 10;

 private:
  void run(int niceIncrement);

  absl::Mutex mu_;
  // State below is protected by mu_.
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  std::vector<std::thread> threads_;
};

template <class T = void>
class task;

template <class T>
class [[nodiscard]] task : public asyncdetail::frameOwner {
 public:
  struct promise_type : asyncdetail::promiseBase {
    std::optional<T> value;
    task get_return_object() noexcept {
      return task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };

  auto operator co_await() && noexcept {
    struct awaiter : asyncdetail::taskAwaiter<promise_type> {
      T await_resume() {
        promise_type& p = this->h.promise();
        if (p.error) std::rethrow_exception(p.error);
        return std::move(*p.value);
      }
    };
    return awaiter{{handle<promise_type>()}};
  }

 private:
  explicit task(std::coroutine_handle<promise_type> h) : frameOwner(h) {}
};

template <>
class [[nodiscard]] task<void> : public asyncdetail::frameOwner {
 public:
  struct promise_type : asyncdetail::promiseBase {
    task get_return_object() noexcept {
      return task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    void return_void() noexcept {}
  };

  auto operator co_await() && noexcept {
    struct awaiter : asyncdetail::taskAwaiter<promise_type> {
      void await_resume() {
        if (this->h.promise().error) std::rethrow_exception(this->h.promise().error);
      }
    };
    return awaiter{{handle<promise_type>()}};
  }

 private:
  explicit task(std::coroutine_handle<promise_type> h) : frameOwner(h) {}
};

// Suspends the awaiting coroutine and resumes it on the worker pool (to leave a thread that must
// not run it, such as the HTTP event loop).
struct resumeOnPool {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    workerPool::cpu().post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

// Suspends until `ctx` is done (not at all when it is); resumes on the worker pool. The lock
// keeps the resumed coroutine from going on before the registration is stored.
class untilDone {
 public:
  explicit untilDone(const context& ctx) : ctx_(ctx) {}
  bool await_ready() const { return ctx_.done(); }
  void await_suspend(std::coroutine_handle<> h) {
    absl::MutexLock l(&mu_);
    reg_ = ctx_.onDone([h] { workerPool::cpu().post([h] { h.resume(); }); });
  }
  void await_resume() { absl::MutexLock l(&mu_); }

 private:
  const context& ctx_;
  absl::Mutex mu_;
  context::registration reg_;
};

// Runs `t` with nobody awaiting it. An exception it lets out is logged at Error.
inline void spawn(task<void> t) { asyncdetail::runDetached(std::move(t)); }

// Blocks until `t` has ended and returns its value (or rethrows its exception).
template <class T>
T syncWait(task<T> t) {
  std::optional<T> value;
  std::exception_ptr error;
  absl::Notification done;
  asyncdetail::waitInto(std::move(t), &value, &error, &done);
  done.WaitForNotification();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void syncWait(task<void> t) {
  std::exception_ptr error;
  absl::Notification done;
  asyncdetail::waitIntoVoid(std::move(t), &error, &done);
  done.WaitForNotification();
  if (error) std::rethrow_exception(error);
}

// Runs the tasks side by side; the results are in task order. An exception of a task is
// rethrown once all have ended (the first in task order).
template <class T>
task<std::vector<T>> whenAll(std::vector<task<T>> tasks) {
  std::vector<std::optional<T>> slots(tasks.size());
  std::vector<std::exception_ptr> errors(tasks.size());
  std::vector<asyncdetail::joinChild> children;
  children.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    children.push_back(asyncdetail::joinOne(std::move(tasks[i]), &slots[i], &errors[i]));
  }
  co_await asyncdetail::joinAwaiter{children, {}};
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  std::vector<T> out;
  out.reserve(slots.size());
  for (std::optional<T>& s : slots) out.push_back(std::move(*s));
  co_return out;
}

inline task<void> whenAll(std::vector<task<void>> tasks) {
  std::vector<std::exception_ptr> errors(tasks.size());
  std::vector<asyncdetail::joinChild> children;
  children.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    children.push_back(asyncdetail::joinOneVoid(std::move(tasks[i]), &errors[i]));
  }
  co_await asyncdetail::joinAwaiter{children, {}};
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Runs fn(0) ... fn(count - 1), each returning task<void>, with at most `limit` in flight; a new
// one starts as soon as any one ends. fn is called on whichever thread ended the one before.
template <class F>
task<void> forEachWindowed(std::size_t count, std::size_t limit, F fn) {
  std::atomic<std::size_t> next{0};
  std::vector<task<void>> workers;
  const std::size_t n = std::min(count, limit == 0 ? count : limit);
  workers.reserve(n);
  for (std::size_t k = 0; k < n; ++k)
    workers.push_back(asyncdetail::windowWorker(&next, count, &fn));
  co_await whenAll(std::move(workers));
}

}  // namespace host
