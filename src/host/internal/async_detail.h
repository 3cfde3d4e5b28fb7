// The machinery behind host/async.h: the promise and frame that `task` is built from, the
// detached coroutine behind `spawn` and `syncWait`, and the joins behind `whenAll` and
// `forEachWindowed`. Include host/async.h; nothing here is for use on its own.
//
// The templates over a task type `V` are meant for task<void>: written over it so that they need
// no complete `task` where they are defined.
#pragma once

#include <absl/synchronization/notification.h>

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace host {

template <class T>
class task;

namespace asyncdetail {

struct promiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct finalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  finalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class P>
struct taskAwaiter {
  std::coroutine_handle<P> h;
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h.promise().continuation = awaiting;
    return h;
  }
};

// Owns a coroutine frame: moves it along, destroys it at the end.
class frameOwner {
 public:
  frameOwner(frameOwner&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  frameOwner& operator=(frameOwner&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~frameOwner() {
    if (h_) h_.destroy();
  }

 protected:
  explicit frameOwner(std::coroutine_handle<> h) : h_(h) {}
  template <class P>
  std::coroutine_handle<P> handle() const {
    return std::coroutine_handle<P>::from_address(h_.address());
  }

 private:
  std::coroutine_handle<> h_;
};

// A coroutine nobody awaits: it starts at once and frees itself when it ends.
struct detached {
  struct promise_type {
    detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

void reportDetachedFailure(std::exception_ptr e) noexcept;

template <class V>
detached runDetached(task<V> t) {
  try {
    co_await std::move(t);
  } catch (...) {
    reportDetachedFailure(std::current_exception());
  }
}

// The shared count of a join; the child that brings it to zero resumes the parent.
struct joinState {
  std::atomic<std::size_t> left{0};
  std::coroutine_handle<> parent;
};

// One child of a join. It frees its own frame at the end and hands over to the parent when it
// is the last.
struct joinChild {
  struct promise_type {
    joinState* state = nullptr;
    joinChild get_return_object() noexcept {
      return joinChild{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct finalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        joinState* st = self.promise().state;
        self.destroy();
        if (st->left.fetch_sub(1, std::memory_order_acq_rel) == 1) return st->parent;
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    finalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }  // bodies catch everything
  };
  std::coroutine_handle<promise_type> h;
};

// Starts every child on the awaiting thread (each runs until it first suspends) and resumes the
// awaiting coroutine when the last one has ended.
struct joinAwaiter {
  std::vector<joinChild>& children;
  joinState state;

  bool await_ready() const noexcept { return children.empty(); }
  bool await_suspend(std::coroutine_handle<> parent) noexcept {
    state.parent = parent;
    state.left.store(children.size() + 1, std::memory_order_relaxed);
    for (joinChild& c : children) {
      c.h.promise().state = &state;
      c.h.resume();
    }
    // The extra count is ours: when every child ended already, go on without suspending.
    return state.left.fetch_sub(1, std::memory_order_acq_rel) != 1;
  }
  void await_resume() const noexcept {}
};

template <class T>
joinChild joinOne(task<T> t, std::optional<T>* slot, std::exception_ptr* error) {
  try {
    slot->emplace(co_await std::move(t));
  } catch (...) {
    *error = std::current_exception();
  }
}

template <class V>
joinChild joinOneVoid(task<V> t, std::exception_ptr* error) {
  try {
    co_await std::move(t);
  } catch (...) {
    *error = std::current_exception();
  }
}

template <class T>
detached waitInto(task<T> t, std::optional<T>* value, std::exception_ptr* error,
                  absl::Notification* done) {
  try {
    value->emplace(co_await std::move(t));
  } catch (...) {
    *error = std::current_exception();
  }
  done->Notify();
}

template <class V>
detached waitIntoVoid(task<V> t, std::exception_ptr* error, absl::Notification* done) {
  try {
    co_await std::move(t);
  } catch (...) {
    *error = std::current_exception();
  }
  done->Notify();
}

template <class V = void, class F>
task<V> windowWorker(std::atomic<std::size_t>* next, std::size_t count, F* fn) {
  for (std::size_t i = next->fetch_add(1); i < count; i = next->fetch_add(1)) co_await (*fn)(i);
}

}  // namespace asyncdetail

}  // namespace host
