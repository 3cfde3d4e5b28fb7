// Caches of upstream lists: `ttlCache`, one value with a time-to-live whose concurrent loads
// coalesce, and `perUserCache`, a bounded least-recently-used map from a user key to a
// `ttlCache` of its own.
//
// A loader is any callable without arguments returning base::result<T>. The cache keeps the
// loaded list as a std::shared_ptr<const T>; every reader of one value (and every caller of one
// flight) gets that same object, so callers only read it. Errors are never cached and a stale
// value is never returned. At most one load of a `ttlCache` is in flight; callers that find no
// fresh value while one runs wait for it and take its result (value or error), their own loaders
// never called. No lock is held while a loader runs or while a caller waits.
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
//   auto list = dashboards->get(authCacheKey(auth), [&] { return fetch(ctx, auth); });
//   if (!list.ok()) return list.err();
//   for (const JsonDashboard& d : **list) ...
#pragma once

#include <chrono>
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

  ttlCache(std::string name, std::chrono::steady_clock::duration ttl,
           monotonicClock clock = std::chrono::steady_clock::now)
      : ttl_(ttl), clock_(std::move(clock)), counters_(cacheCounters::forName(name)) {}
  ttlCache(const ttlCache&) = delete;
  ttlCache& operator=(const ttlCache&) = delete;

  // The cached list when fresh; otherwise the result of this call's load or of the flight it
  // joined (which may be an error).
  template <class Loader>
  base::result<valuePtr> get(Loader&& loader) ABSL_LOCKS_EXCLUDED(mu_);

  // Test seam: runs between a caller's first freshness check and its joining or starting a
  // flight, with no lock held. Set before the cache is shared.
  void setBeforeFlightHookForTest(std::function<void()> hook) { beforeFlight_ = std::move(hook); }

 private:
  struct flight {
    absl::Notification done;
    std::optional<base::result<valuePtr>> res;  // written once, before done.Notify()
  };

  bool freshLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return hasValue_ && clock_() < expiresAt_;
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

template <class T>
template <class Loader>
base::result<typename ttlCache<T>::valuePtr> ttlCache<T>::get(Loader&& loader) {
  static_assert(std::is_convertible_v<std::invoke_result_t<Loader&>, base::result<T>>,
                "a loader returns base::result<T>");
  {
    absl::MutexLock lock(&mu_);
    if (freshLocked()) {
      counters_.hits->inc();
      return value_;
    }
  }
  counters_.misses->inc();
  if (beforeFlight_) beforeFlight_();

  std::shared_ptr<flight> f;
  {
    absl::MutexLock lock(&mu_);
    if (inFlight_ != nullptr) {
      f = inFlight_;
    } else {
      // Re-check: a flight may have stored a value since the first look.
      if (freshLocked()) return value_;
      inFlight_ = std::make_shared<flight>();
    }
  }
  if (f != nullptr) {
    counters_.coalesced->inc();
    f->done.WaitForNotification();
    return *f->res;
  }

  // This caller leads the flight.
  counters_.loads->inc();
  std::optional<base::result<valuePtr>> res;
  auto finish = [this](base::result<valuePtr> r) {
    std::shared_ptr<flight> done;
    {
      absl::MutexLock lock(&mu_);
      if (r.ok()) {
        value_ = r.value();
        expiresAt_ = clock_() + ttl_;  // counted from the end of the load
        hasValue_ = true;
      }
      done = std::move(inFlight_);
      inFlight_.reset();
    }
    done->res.emplace(r);
    done->done.Notify();
    return r;
  };
  try {
    base::result<T> loaded = loader();
    if (!loaded.ok()) return finish(loaded.err());
    return finish(valuePtr(std::make_shared<const T>(std::move(loaded).value())));
  } catch (...) {
    // Release the waiters before the exception goes on; nothing is stored.
    finish(base::newError("cache load failed"));
    throw;
  }
}

template <class T>
class perUserCache {
 public:
  using valuePtr = std::shared_ptr<const T>;

  perUserCache(std::string name, std::size_t capacity, std::chrono::steady_clock::duration ttl,
               monotonicClock clock = std::chrono::steady_clock::now)
      : name_(std::move(name)), capacity_(capacity), ttl_(ttl), clock_(std::move(clock)) {}
  perUserCache(const perUserCache&) = delete;
  perUserCache& operator=(const perUserCache&) = delete;

  // `get` of `key`'s own ttlCache; the entry is created (evicting the least recently used one
  // when full) and moved to the front before the load. Loads of different keys run in parallel.
  template <class Loader>
  base::result<valuePtr> get(const std::string& key, Loader&& loader) ABSL_LOCKS_EXCLUDED(mu_) {
    std::shared_ptr<ttlCache<T>> cache;
    {
      absl::MutexLock lock(&mu_);
      cache = getOrEvict(key);
    }
    return cache->get(std::forward<Loader>(loader));
  }

  // The keys from most to least recently used (for tests and diagnostics).
  std::vector<std::string> keys() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> out;
    for (const perUserEntry& e : order_) out.push_back(e.key);
    return out;
  }

 private:
  struct perUserEntry {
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
    order_.push_front(perUserEntry{key, std::make_shared<ttlCache<T>>(name_, ttl_, clock_)});
    items_.emplace(key, order_.begin());
    return order_.front().cache;
  }

  const std::string name_;
  const std::size_t capacity_;
  const std::chrono::steady_clock::duration ttl_;
  const monotonicClock clock_;

  mutable absl::Mutex mu_;
  // State below is protected by mu_. `items_` and `order_` hold the same keys, each once.
  std::list<perUserEntry> order_ ABSL_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, typename std::list<perUserEntry>::iterator> items_
      ABSL_GUARDED_BY(mu_);
};

template <class T>
std::unique_ptr<perUserCache<T>> newPerUserCache(
    std::string name, std::size_t capacity = perUserCapacity,
    std::chrono::steady_clock::duration ttl = cacheTTL,
    monotonicClock clock = std::chrono::steady_clock::now) {
  return std::make_unique<perUserCache<T>>(std::move(name), capacity, ttl, std::move(clock));
}

// `get` on an owner's per-user cache; without one (null) the loader runs on every call and
// nothing is kept.
template <class T, class Loader>
base::result<std::shared_ptr<const T>> getPerUser(perUserCache<T>* cache, const std::string& key,
                                                  Loader&& loader) {
  if (cache != nullptr) return cache->get(key, std::forward<Loader>(loader));
  base::result<T> loaded = loader();
  if (!loaded.ok()) return loaded.err();
  return std::shared_ptr<const T>(std::make_shared<const T>(std::move(loaded).value()));
}

}  // namespace plugin
