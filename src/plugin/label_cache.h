// Caches of upstream lists: `ttlCache`, one value with a time-to-live whose concurrent loads
// coalesce, and `lruCache`, a bounded least-recently-used map from a key to a `ttlCache` of its
// own. A `perUserCache` is an `lruCache` keyed by the caller (`authCacheKey`) that holds
// `perUserCapacity` users.
//
// `get` is a coroutine: a fresh value comes back without suspending; otherwise the caller starts
// or joins the one load in flight and suspends (holding no thread) until it ends. A loader is a
// callable taking the load's context and returning host::task<base::result<T>>. The load runs
// under a context of its own: one caller going away does not cancel it while others still wait,
// and it is cancelled once none is left; a load cut short that way is never kept, and a caller
// arriving while it still unwinds starts a new load instead of joining it. The cache keeps the
// loaded list as a std::shared_ptr<const T>; every reader of one value (and every caller of one
// flight) gets that same object, so callers only read it. Errors are never cached and a stale
// value is never returned. No lock is held while a loader runs or a caller waits.
//
// Time comes from an injectable monotonic clock (`monotonicClock`), so wall-clock changes never
// move an expiry and tests never sleep.
//
// Each cache counts, under the label cache=<name>, hits (fresh value found), misses (no fresh
// value found), loads (loader calls) and coalesced waits (callers that joined a flight) in
// host::metrics().
//
// Thread-safe.
//
//   auto dashboards = newPerUserCache<std::vector<JsonDashboard>>("grafana_dashboards");
//   auto list = co_await dashboards->get(ctx, authCacheKey(auth),
//                                        [&](const host::context& c) { return fetch(c, auth); });
//   if (!list.ok()) return list.err();
//   for (const JsonDashboard& d : **list) ...
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/metrics.h"

namespace plugin {

using monotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Every cache of the current routes keeps a value this long.
inline constexpr std::chrono::seconds cacheTTL{30};
// Every per-user cache holds at most this many users.
inline constexpr std::size_t perUserCapacity = 10;

// The counters of one cache name (see the file comment).
struct cacheCounters {
  host::counterValue* hits;
  host::counterValue* misses;
  host::counterValue* loads;
  host::counterValue* coalesced;

  static cacheCounters forName(const std::string& name);
};

template <class T>
class ttlCache {
 public:
  using valuePtr = std::shared_ptr<const T>;

  ttlCache(const std::string& name, std::chrono::steady_clock::duration ttl,
           monotonicClock clock = std::chrono::steady_clock::now)
      : ttl_(ttl), clock_(std::move(clock)), counters_(cacheCounters::forName(name)) {}
  ttlCache(const ttlCache&) = delete;
  ttlCache& operator=(const ttlCache&) = delete;

  // The cached value when fresh (without suspending); otherwise the result of the load this call
  // starts or joins (which may be an error). `loader(loadCtx)` returns a
  // host::task<base::result<T>>; the load runs under a context of its own, which is cancelled
  // only once every caller waiting for it is done. A load cut short that way is not kept.
  template <class Loader>
  host::task<base::result<valuePtr>> get(const host::context& ctx, Loader loader)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Test seam: runs between a caller's first freshness check and its joining or starting a
  // flight, with no lock held. Set before the cache is shared.
  void setBeforeFlightHookForTest(std::function<void()> hook) { beforeFlight_ = std::move(hook); }

 private:
  // One load and the callers waiting for it.
  struct flight {
    host::cancelSource cancel{host::context()};
    absl::Mutex mu;
    // State below is protected by mu.
    int waiters ABSL_GUARDED_BY(mu) = 1;  // the leader
    bool done ABSL_GUARDED_BY(mu) = false;
    std::optional<base::result<valuePtr>> res ABSL_GUARDED_BY(mu);
    std::vector<std::coroutine_handle<>> parked ABSL_GUARDED_BY(mu);

    // A waiter's context is done: the last one to go cancels the load.
    void leave() {
      bool last = false;
      {
        absl::MutexLock l(&mu);
        last = --waiters == 0 && !done;
      }
      if (last) cancel.cancel();
    }

    // Suspends until the load has ended (not at all when it has).
    struct parkAwaiter {
      flight* f;
      bool await_ready() {
        absl::MutexLock l(&f->mu);
        return f->done;
      }
      bool await_suspend(std::coroutine_handle<> h) {
        absl::MutexLock l(&f->mu);
        if (f->done) return false;
        f->parked.push_back(h);
        return true;
      }
      base::result<valuePtr> await_resume() {
        absl::MutexLock l(&f->mu);
        return *f->res;
      }
    };

    void finish(base::result<valuePtr> r) {
      std::vector<std::coroutine_handle<>> waiting;
      {
        absl::MutexLock l(&mu);
        res.emplace(std::move(r));
        done = true;
        waiting.swap(parked);
      }
      for (std::coroutine_handle<> h : waiting) host::workerPool::cpu().post([h] { h.resume(); });
    }
  };

  bool freshLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return hasValue_ && clock_() < expiresAt_;
  }

  // Ends the flight: keeps a value that was loaded in full, then releases the waiters.
  base::result<valuePtr> land(const std::shared_ptr<flight>& f, base::result<valuePtr> r)
      ABSL_LOCKS_EXCLUDED(mu_) {
    const bool cutShort = f->cancel.ctx().done();
    {
      absl::MutexLock lock(&mu_);
      if (r.ok() && !cutShort) {
        value_ = r.value();
        expiresAt_ = clock_() + ttl_;  // counted from the end of the load
        hasValue_ = true;
      }
      if (inFlight_ == f) inFlight_.reset();
    }
    f->finish(r);
    return r;
  }

  const std::chrono::steady_clock::duration ttl_;
  const monotonicClock clock_;
  const cacheCounters counters_;
  std::function<void()> beforeFlight_;

  absl::Mutex mu_;
  // State below is protected by mu_.
  valuePtr value_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point expiresAt_ ABSL_GUARDED_BY(mu_);
  bool hasValue_ ABSL_GUARDED_BY(mu_) = false;
  std::shared_ptr<flight> inFlight_ ABSL_GUARDED_BY(mu_);
};

template <class T>
std::unique_ptr<ttlCache<T>> newTTLCache(std::string name,
                                         std::chrono::steady_clock::duration ttl = cacheTTL,
                                         monotonicClock clock = std::chrono::steady_clock::now) {
  return std::make_unique<ttlCache<T>>(std::move(name), ttl, std::move(clock));
}

// A loader's task for a load that cannot fail: the value of `t`, made into a T (an index built
// from a list, say), as a result.
template <class T, class U>
host::task<base::result<T>> loadedAs(host::task<U> t) {
  U value = co_await std::move(t);
  co_return T(std::move(value));
}

template <class T>
template <class Loader>
host::task<base::result<typename ttlCache<T>::valuePtr>> ttlCache<T>::get(const host::context& ctx,
                                                                          Loader loader) {
  {
    absl::MutexLock lock(&mu_);
    if (freshLocked()) {
      counters_.hits->inc();
      co_return value_;
    }
  }
  counters_.misses->inc();
  if (beforeFlight_) beforeFlight_();

  std::shared_ptr<flight> f;
  bool leader = false;
  {
    absl::MutexLock lock(&mu_);
    if (inFlight_ != nullptr) {
      // A flight that every caller has left is cancelled (or about to be) but may still be
      // unwinding; joining it would hand this caller a cancellation that is not its own. Such a
      // flight is passed over for a new one; its own end stores nothing and leaves the new
      // flight in place.
      absl::MutexLock l(&inFlight_->mu);
      if (inFlight_->waiters > 0) {
        ++inFlight_->waiters;
        f = inFlight_;
      }
    }
    if (f == nullptr) {
      if (freshLocked()) co_return value_;  // a flight stored a value since the first look
      f = std::make_shared<flight>();
      inFlight_ = f;
      leader = true;
    }
  }
  if (!leader) {
    counters_.coalesced->inc();
    host::context::registration reg = ctx.onDone([f] { f->leave(); });
    base::result<valuePtr> r = co_await typename flight::parkAwaiter{f.get()};
    co_return r;
  }

  // This caller leads the flight.
  counters_.loads->inc();
  host::context::registration reg = ctx.onDone([f] { f->leave(); });
  const host::context loadCtx = f->cancel.ctx();
  std::optional<base::result<T>> loaded;
  try {
    loaded.emplace(co_await loader(loadCtx));
  } catch (...) {
    // Release the waiters before the exception goes on; nothing is stored.
    land(f, base::newError("cache load failed"));
    throw;
  }
  reg.reset();
  if (!loaded->ok()) co_return land(f, loaded->err());
  co_return land(f, valuePtr(std::make_shared<const T>(std::move(*loaded).value())));
}

template <class T>
class lruCache {
 public:
  using valuePtr = std::shared_ptr<const T>;

  lruCache(std::string name, std::size_t capacity, std::chrono::steady_clock::duration ttl,
           monotonicClock clock = std::chrono::steady_clock::now)
      : name_(std::move(name)), capacity_(capacity), ttl_(ttl), clock_(std::move(clock)) {}
  lruCache(const lruCache&) = delete;
  lruCache& operator=(const lruCache&) = delete;

  // `get` of `key`'s own ttlCache; the entry is created (evicting the least recently used one
  // when full) and moved to the front before the load. Loads of different keys run in parallel.
  template <class Loader>
  host::task<base::result<valuePtr>> get(const host::context& ctx, std::string key, Loader loader)
      ABSL_LOCKS_EXCLUDED(mu_) {
    std::shared_ptr<ttlCache<T>> cache;
    {
      absl::MutexLock lock(&mu_);
      cache = getOrEvict(key);
    }
    base::result<valuePtr> r = co_await cache->get(ctx, std::move(loader));
    co_return r;
  }

  // The keys from most to least recently used (for tests and diagnostics).
  std::vector<std::string> keys() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> out;
    for (const entry& e : order_) out.push_back(e.key);
    return out;
  }

 private:
  struct entry {
    std::string key;
    // Shared so that a load still in flight survives the entry's eviction.
    std::shared_ptr<ttlCache<T>> cache;
  };

  std::shared_ptr<ttlCache<T>> getOrEvict(const std::string& key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (auto it = items_.find(key); it != items_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->cache;
    }
    if (order_.size() >= capacity_ && !order_.empty()) {
      items_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(entry{key, std::make_shared<ttlCache<T>>(name_, ttl_, clock_)});
    items_.emplace(key, order_.begin());
    return order_.front().cache;
  }

  const std::string name_;
  const std::size_t capacity_;
  const std::chrono::steady_clock::duration ttl_;
  const monotonicClock clock_;

  mutable absl::Mutex mu_;
  // State below is protected by mu_. `items_` and `order_` hold the same keys, each once.
  std::list<entry> order_ ABSL_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, typename std::list<entry>::iterator> items_ ABSL_GUARDED_BY(mu_);
};

// The values of each caller, keyed by authCacheKey.
template <class T>
using perUserCache = lruCache<T>;

template <class T>
std::unique_ptr<lruCache<T>> newLRUCache(std::string name, std::size_t capacity,
                                         std::chrono::steady_clock::duration ttl = cacheTTL,
                                         monotonicClock clock = std::chrono::steady_clock::now) {
  return std::make_unique<lruCache<T>>(std::move(name), capacity, ttl, std::move(clock));
}

// A cache of `perUserCapacity` users.
template <class T>
std::unique_ptr<perUserCache<T>> newPerUserCache(
    std::string name, std::chrono::steady_clock::duration ttl = cacheTTL,
    monotonicClock clock = std::chrono::steady_clock::now) {
  return newLRUCache<T>(std::move(name), perUserCapacity, ttl, std::move(clock));
}

}  // namespace plugin
