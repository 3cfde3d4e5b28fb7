#include "host/grpc_engine.h"

#include <absl/base/thread_annotations.h>
#include <absl/status/status.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/log.h"

namespace host {
namespace {

namespace ee = grpc_event_engine::experimental;
using clk = std::chrono::steady_clock;

// The threads and their queues, shared by every engine handle gRPC holds. Never destroyed:
// gRPC's handles, timers among them, may outlive any owner we could name.
class engineThreads {
 public:
  static constexpr int threads = 2;

  // The process's threads, started on the first call; an error when not one of them could be
  // started. A later call tries again.
  static base::result<engineThreads*> shared();

  void run(absl::AnyInvocable<void()> fn) {
    absl::MutexLock l(&mu_);
    ready_.push_back(std::move(fn));
  }

  ee::EventEngine::TaskHandle runAfter(ee::EventEngine::Duration after,
                                       absl::AnyInvocable<void()> fn) {
    // A century stands for "never": the largest durations would overflow the clock.
    constexpr ee::EventEngine::Duration never = std::chrono::hours(24 * 365 * 100);
    const clk::time_point due = clk::now() + std::chrono::duration_cast<clk::duration>(std::clamp(
                                                 after, ee::EventEngine::Duration::zero(), never));
    absl::MutexLock l(&mu_);
    const std::uint64_t id = nextID_++;
    const bool first = timers_.empty() || due < timers_.begin()->first.first;
    timers_.emplace(timerKey{due, id}, std::move(fn));
    dueOf_.emplace(id, due);
    // Threads asleep until a later timer must look again.
    if (first) ++earlierTimers_;
    return {{static_cast<intptr_t>(id), reinterpret_cast<intptr_t>(this)}};
  }

  // True when the timer had not come due: it will not run, and its function is destroyed here.
  bool cancel(ee::EventEngine::TaskHandle h) {
    if (h.keys[1] != reinterpret_cast<intptr_t>(this)) return false;
    absl::AnyInvocable<void()> dropped;
    {
      absl::MutexLock l(&mu_);
      auto it = dueOf_.find(static_cast<std::uint64_t>(h.keys[0]));
      if (it == dueOf_.end()) return false;
      auto t = timers_.find(timerKey{it->second, it->first});
      dropped = std::move(t->second);
      timers_.erase(t);
      dueOf_.erase(it);
    }
    return true;  // `dropped` is destroyed outside the lock: it may hold the last ref to a call
  }

  bool onOwnThread() const { return current == this; }

 private:
  using timerKey = std::pair<clk::time_point, std::uint64_t>;

  void loop();
  // Moves the timers that have come due to the ready queue.
  void releaseDueLocked(clk::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  static thread_local const engineThreads* current;

  absl::Mutex mu_;
  // State below is protected by mu_.
  std::deque<absl::AnyInvocable<void()>> ready_ ABSL_GUARDED_BY(mu_);
  std::map<timerKey, absl::AnyInvocable<void()>> timers_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, clk::time_point> dueOf_ ABSL_GUARDED_BY(mu_);
  std::uint64_t nextID_ ABSL_GUARDED_BY(mu_) = 1;
  // Counts the timers that came due before every other one pending when they were added.
  std::uint64_t earlierTimers_ ABSL_GUARDED_BY(mu_) = 0;
};

thread_local const engineThreads* engineThreads::current = nullptr;

base::result<engineThreads*> engineThreads::shared() {
  static absl::Mutex mu;
  static engineThreads* made ABSL_GUARDED_BY(mu) = nullptr;
  absl::MutexLock l(&mu);
  if (made) return made;
  auto* e = new engineThreads;
  int started = 0;
  std::string why;
  for (int i = 0; i < threads; ++i) {
    try {
      std::thread([e] { e->loop(); }).detach();
      ++started;
    } catch (const std::system_error& err) {
      why = std::string("failed to start a thread: ") + err.what();
      break;
    }
  }
  if (started == 0) {
    delete e;
    return base::newError(why);
  }
  if (started < threads)
    logger().warn("running gRPC's deferred work on fewer threads", {{"error", why}});
  made = e;
  return made;
}

void engineThreads::releaseDueLocked(clk::time_point now) {
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto t = timers_.begin();
    dueOf_.erase(t->first.second);
    ready_.push_back(std::move(t->second));
    timers_.erase(t);
  }
}

void engineThreads::loop() {
  current = this;
  ::pthread_setname_np(::pthread_self(), "lumeno-grpc-ee");
  for (;;) {
    absl::AnyInvocable<void()> fn;
    {
      absl::MutexLock l(&mu_);
      for (;;) {
        releaseDueLocked(clk::now());
        if (!ready_.empty()) break;
        // Sleep until work arrives, the first timer comes due, or a timer due before it is added.
        const std::uint64_t seen = earlierTimers_;
        auto woken = [this, seen]() ABSL_SHARED_LOCKS_REQUIRED(mu_) {
          return !ready_.empty() || earlierTimers_ != seen;
        };
        if (timers_.empty()) {
          mu_.Await(absl::Condition(&woken));
        } else {
          mu_.AwaitWithTimeout(absl::Condition(&woken),
                               absl::FromChrono(timers_.begin()->first.first - clk::now()));
        }
      }
      fn = std::move(ready_.front());
      ready_.pop_front();
    }
    fn();
  }
}

// What gRPC asks of an engine here besides tasks fails at once: it dials, listens and resolves
// through its own I/O layer.
absl::Status notHere(const char* what) {
  return absl::UnimplementedError(std::string(what) + " is not provided by this process's engine");
}

class failingResolver final : public ee::EventEngine::DNSResolver {
 public:
  explicit failingResolver(engineThreads& t) : threads_(t) {}
  LookupTaskHandle LookupHostname(LookupHostnameCallback done, absl::string_view, absl::string_view,
                                  ee::EventEngine::Duration) override {
    return failSoon(std::move(done));
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback done, absl::string_view,
                             ee::EventEngine::Duration) override {
    return failSoon(std::move(done));
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback done, absl::string_view,
                             ee::EventEngine::Duration) override {
    return failSoon(std::move(done));
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <class Callback>
  LookupTaskHandle failSoon(Callback done) {
    threads_.run([done = std::move(done)]() mutable { done(notHere("name lookup")); });
    return {{0, 0}};
  }

  engineThreads& threads_;
};

class ownEngine final : public ee::EventEngine {
 public:
  explicit ownEngine(engineThreads& t) : threads_(t) {}

  bool IsWorkerThread() override { return threads_.onOwnThread(); }

  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
    return std::make_unique<failingResolver>(threads_);
  }

  void Run(Closure* c) override {
    threads_.run([c] { c->Run(); });
  }
  void Run(absl::AnyInvocable<void()> fn) override { threads_.run(std::move(fn)); }
  TaskHandle RunAfter(Duration when, Closure* c) override {
    return threads_.runAfter(when, [c] { c->Run(); });
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> fn) override {
    return threads_.runAfter(when, std::move(fn));
  }
  bool Cancel(TaskHandle h) override { return threads_.cancel(h); }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>, const ee::EndpointConfig&,
      std::unique_ptr<ee::MemoryAllocatorFactory>) override {
    return notHere("listening");
  }
  ConnectionHandle Connect(OnConnectCallback done, const ResolvedAddress&,
                           const ee::EndpointConfig&, ee::MemoryAllocator, Duration) override {
    threads_.run([done = std::move(done)]() mutable { done(notHere("connecting")); });
    return {{0, 0}};
  }
  bool CancelConnect(ConnectionHandle) override { return false; }

 private:
  engineThreads& threads_;
};

}  // namespace

std::unique_ptr<ee::EventEngine> newGrpcEngine() {
  base::result<engineThreads*> t = engineThreads::shared();
  if (!t.ok()) return nullptr;
  return std::make_unique<ownEngine>(**t);
}

base::error useOwnGrpcEngine() {
  static absl::Mutex mu;
  static bool installed ABSL_GUARDED_BY(mu) = false;
  absl::MutexLock l(&mu);
  if (installed) return {};
  // Started here, so that gRPC's factory below never meets a failure it could not report.
  if (base::result<engineThreads*> t = engineThreads::shared(); !t.ok()) return t.err();
  ee::SetEventEngineFactory(newGrpcEngine);
  installed = true;
  return {};
}

}  // namespace host
