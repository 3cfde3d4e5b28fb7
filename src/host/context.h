// Request context: cancellation and the plugin context of one resource call.
//
// A `context` is a cheap, copyable handle. Contexts form a tree: cancelling one cancels every
// context derived from it. The gRPC layer cancels the root context of a call when Grafana goes
// away; a task group derives a child that its first failure cancels. Every outbound request
// watches its context and is aborted promptly once it is done.
//
// Thread-safe: all operations may be called from any thread.
//
//   host::cancelSource group(req.ctx);          // child of the request's context
//   auto reg = group.ctx().onDone([&] { ... }); // runs once, on cancel (or now, if done)
//   group.cancel();                             // ctx().err() is "context canceled"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace host {

// The calling Grafana user, as Grafana hands it over.
struct user {
  std::string login;
  std::string name;
  std::string email;
  std::string role;
};

// The app's settings for one settings version.
struct appInstanceSettings {
  std::string jsonData;  // raw JSON bytes, possibly empty
  std::map<std::string, std::string> decryptedSecureJSONData;
  int64_t lastUpdatedMS = 0;
  std::string apiVersion;
};

// What Grafana tells the plugin about a call.
struct pluginContext {
  int64_t orgID = 0;
  std::string pluginID;
  std::optional<host::user> user;
  std::optional<appInstanceSettings> appSettings;
  std::map<std::string, std::string> grafanaConfig;
  std::string pluginVersion;
  std::string userAgent;
  std::string apiVersion;
};

class cancelState;

class context {
 public:
  // A background context: never done, no plugin context.
  context();

  // True once the context (or an ancestor) was cancelled.
  bool done() const;
  // Why it is done: canceledError(), deadlineExceededError() or the cancel reason; empty while
  // not done.
  base::error err() const;

  // Blocks until done or until `timeout` passed; returns done().
  bool waitFor(std::chrono::nanoseconds timeout) const;

  // The plugin context, or nullptr when the call carried none.
  const pluginContext* plugin() const { return plugin_.get(); }
  // A context with the same cancellation and the given plugin context.
  context withPlugin(std::shared_ptr<const pluginContext> plugin) const;

  // Removes its callback on destruction. Movable, not copyable.
  class registration {
   public:
    registration() = default;
    registration(registration&& other) noexcept;
    registration& operator=(registration&& other) noexcept;
    registration(const registration&) = delete;
    registration& operator=(const registration&) = delete;
    ~registration();
    void reset();

   private:
    friend class context;
    std::weak_ptr<cancelState> state_;
    uint64_t id_ = 0;
  };

  // Runs `fn` once when the context becomes done, on the cancelling thread; runs it right away on
  // this thread when already done. `fn` must not block and must not call back into this context's
  // registration.
  [[nodiscard]] registration onDone(std::function<void()> fn) const;

 private:
  friend class cancelSource;
  std::shared_ptr<cancelState> state_;
  std::shared_ptr<const pluginContext> plugin_;
};

// Owns the cancellation of a derived context. Destroying the source does not cancel the context
// but detaches it from its parent.
class cancelSource {
 public:
  explicit cancelSource(const context& parent);
  ~cancelSource();
  cancelSource(const cancelSource&) = delete;
  cancelSource& operator=(const cancelSource&) = delete;

  const context& ctx() const { return ctx_; }
  // Idempotent; the first reason wins.
  void cancel(base::error reason = base::canceledError());

 private:
  context ctx_;
  context::registration parentReg_;
};

}  // namespace host
