/*
 * Cancellation lives in a mutex-guarded state that holds the done flag, the reason and the waiting
 * callbacks; contexts are handles that may share one state. A cancelSource makes a new state and
 * registers a callback on its parent, so a cancel passes down the tree through callbacks.
 * Registrations refer to the state weakly and take their callback out when reset.
 */
#include "host/context.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <vector>

namespace host {

class cancelState {
 public:
  bool done() const {
    absl::MutexLock l(&mu_);
    return done_;
  }

  base::error err() const {
    absl::MutexLock l(&mu_);
    return err_;
  }

  bool waitFor(std::chrono::nanoseconds timeout) const {
    absl::MutexLock l(&mu_);
    // Absl checks the condition again when the mutex is released, so cancel() needs no explicit
    // signal.
    mu_.AwaitWithTimeout(absl::Condition(&done_), absl::FromChrono(timeout));
    return done_;
  }

  // Returns 0 when already done (fn was not stored).
  uint64_t add(std::function<void()>& fn) {
    absl::MutexLock l(&mu_);
    // fn is moved from only when it is stored, so onDone can still run it after a 0. Ids start at
    // 1, which keeps 0 free.
    if (done_) return 0;
    uint64_t id = ++nextID_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) {
    absl::MutexLock l(&mu_);
    callbacks_.erase(id);
  }

  void cancel(base::error reason) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      absl::MutexLock l(&mu_);
      if (done_) return;
      done_ = true;
      err_ = std::move(reason);
      fns.swap(callbacks_);
    }
    // Run outside the lock: a derived context's callback calls err() on this very state, which
    // takes mu_ again.
    for (auto& [id, fn] : fns) fn();
  }

 private:
  mutable absl::Mutex mu_;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  base::error err_ ABSL_GUARDED_BY(mu_);
  uint64_t nextID_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void()>> callbacks_ ABSL_GUARDED_BY(mu_);
};

context::context() = default;

bool context::done() const { return state_ && state_->done(); }

base::error context::err() const { return state_ ? state_->err() : base::error(); }

bool context::waitFor(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    // A background context is never done; honour the wait all the same.
    absl::SleepFor(absl::FromChrono(timeout));
    return false;
  }
  return state_->waitFor(timeout);
}

context context::withPlugin(std::shared_ptr<const pluginContext> plugin) const {
  context c = *this;
  c.plugin_ = std::move(plugin);
  return c;
}

context::registration context::onDone(std::function<void()> fn) const {
  registration r;
  if (!state_) return r;  // never done
  uint64_t id = state_->add(fn);
  if (id == 0) {
    fn();
    return r;
  }
  r.state_ = state_;
  r.id_ = id;
  return r;
}

context::registration::registration(registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // With a zero id, the moved-from registration removes nothing when it is reset.
  other.id_ = 0;
}

context::registration& context::registration::operator=(registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

context::registration::~registration() { reset(); }

void context::registration::reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->remove(id_);
  }
  id_ = 0;
  state_.reset();
}

cancelSource::cancelSource(const context& parent) {
  ctx_ = parent;
  ctx_.state_ = std::make_shared<cancelState>();
  std::weak_ptr<cancelState> weak = ctx_.state_;
  // The new state must exist by now, as a parent that is already done runs this at once. The copy
  // in p keeps the parent's state alive while that state holds the callback, until parentReg_ is
  // reset or the parent is cancelled.
  parentReg_ = parent.onDone([weak, p = parent] {
    if (auto s = weak.lock()) s->cancel(p.err());
  });
}

cancelSource::~cancelSource() { parentReg_.reset(); }

void cancelSource::cancel(base::error reason) { ctx_.state_->cancel(std::move(reason)); }

}  // namespace host
