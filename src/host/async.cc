#include "host/async.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "host/log.h"

namespace host {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

workerPool::workerPool(int threads, int niceIncrement) {
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, niceIncrement] { run(niceIncrement); });
    } catch (const std::system_error& e) {
      // A task limit (a container's pids limit) leaves fewer threads than cores: work with those.
      if (threads_.empty()) throw;
      logger().warn("running the worker pool on fewer threads",
                    {{"threads", static_cast<int64_t>(threads_.size())}, {"error", e.what()}});
      break;
    }
  }
}

workerPool::~workerPool() {
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
  }
  for (std::thread& t : threads_) t.join();
}

void workerPool::post(std::function<void()> fn) {
  absl::MutexLock l(&mu_);
  queue_.push_back(std::move(fn));
}

namespace {
// The pool whose thread this is, if any.
thread_local const workerPool* currentPool = nullptr;
}  // namespace

bool workerPool::runsHere() const { return currentPool == this; }

void workerPool::run(int niceIncrement) {
  currentPool = this;
  // Named for ps/top and the logs of a debugger; threads otherwise take their creator's name.
  ::pthread_setname_np(::pthread_self(), "lumeno-worker");
  if (niceIncrement > 0) {
    // On Linux a thread's nice value is its own; getpriority may return -1 as a value.
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) {
      // Lowering one's own priority needs no privilege; a refusal leaves the thread as it is.
      (void)::setpriority(PRIO_PROCESS, self, std::min(19, now + niceIncrement));
    }
  }
  for (;;) {
    std::function<void()> fn;
    {
      absl::MutexLock l(&mu_);
      auto ready = [this]()
                       ABSL_SHARED_LOCKS_REQUIRED(mu_) { return !queue_.empty() || stopping_; };
      mu_.Await(absl::Condition(&ready));
      if (queue_.empty()) return;  // stopping, and nothing left
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

workerPool& workerPool::cpu() {
  // Never destroyed: coroutines may still be queued at exit, and the threads park on its lock.
  static workerPool* pool = new workerPool(std::max(2, usableCores()), cpuPoolNice);
  return *pool;
}

namespace asyncdetail {

void reportDetachedFailure(std::exception_ptr e) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  logger().error("background task failed", {{"error", what}});
}

}  // namespace asyncdetail

}  // namespace host
