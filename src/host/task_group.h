// Parallel tasks of one request.
//
// A `taskGroup` runs tasks on a process-wide elastic pool and derives a context from its parent
// that the first failing task cancels (the others see ctx().done() and their outbound requests
// abort). `wait` returns once every task has finished, with the first error. The pool reuses
// idle threads and starts a new one whenever no idle thread is free, so tasks that block (on a
// cache flight, an upstream answer) can never starve each other; threads idle for a while exit.
//
// A group belongs to one thread (the one calling go and wait); tasks run on pool threads.
//
//   host::taskGroup g(req.ctx);
//   g.go([&] { return fetch(g.ctx()); });
//   g.go([&] { slot = lookup(g.ctx()); return base::error(); });
//   if (base::error err = g.wait()) ...
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "host/context.h"

namespace host {

// Runs fn on a pool thread.
void runOnPool(std::function<void()> fn);

class taskGroup {
 public:
  explicit taskGroup(const context& parent);
  // Waits for tasks still running.
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // The group's context: done when the parent is, or when a task failed.
  const context& ctx() const;

  // Starts fn on the pool. An error it returns cancels ctx() (the first one is kept).
  void go(std::function<base::error()> fn);

  // Runs fn on the calling thread, with the same failure rule as go.
  void run(const std::function<base::error()>& fn);

  // Blocks until every started task finished; returns the first error, or none.
  base::error wait();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace host
