// The resource calls of the plugin server, and what the server and its calls share.
//
// `runtimeState` is what every call shares with the server: the instances, the root of the calls'
// cancellation and the count of handlers still running. `grpcSide` holds the services and the
// completion queues, and counts the calls asked of gRPC so that a stop can wait for them; a
// `cqTag` is one step of a call that a queue reports. `listenForResourceCall` asks gRPC for the
// next CallResource on a queue. That call, once it arrives, asks for the next one, reads its
// request out of the message, runs the instance's handler as a coroutine and sends what the
// handler sends: each message one CallResourceResponse whose body goes to gRPC as a slice of its
// own. A handler may outlive the gRPC side of its call (a cancelled call ends without waiting);
// what they share lives as long as either.
//
// Internal to the plugin server (host/plugin_server.cc). Thread-safe as each type says.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend.grpc.pb.h"
#include "controller.grpc.pb.h"
#include "health.grpc.pb.h"
#include "host/context.h"
#include "host/instance_manager.h"

namespace host {

// What every call shares with the server. Calls keep it alive while they run.
struct runtimeState {
  runtimeState(std::string id, instanceFactory f)
      : pluginID(std::move(id)), instances(std::move(f)) {}

  std::string pluginID;
  instanceManager instances;
  cancelSource root{context()};  // cancelled when the grace period of a stop ends

  // Resource calls whose handler has not ended yet.
  void callStarted() {
    absl::MutexLock l(&mu);
    ++running;
  }
  void callEnded() {
    absl::MutexLock l(&mu);
    --running;
  }
  // True once no handler runs, false when `timeout` passed first.
  bool waitIdle(std::chrono::milliseconds timeout) {
    absl::MutexLock l(&mu);
    auto idle = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return running == 0; };
    return mu.AwaitWithTimeout(absl::Condition(&idle), absl::FromChrono(timeout));
  }

  absl::Mutex mu;
  int running ABSL_GUARDED_BY(mu) = 0;
};

// One step of a call that the completion queue reports: a call arrived, a write or the finish
// went out, the call ended. Points back at the call it belongs to; the call owns it.
class cqTag {
 public:
  using step = void (*)(void* call, bool ok);
  cqTag(void* call, step s) : call_(call), step_(s) {}
  void run(bool ok) { step_(call_, ok); }

 private:
  void* call_;
  step step_;
};

// The services and the completion queues calls are served from, each polled by a thread of its
// own. Every step of a call runs on the thread of the queue it arrived on; a handler that waits
// moves on elsewhere.
struct grpcSide {
  // Resource calls move their messages as bytes (see encodeResponse).
  pluginv2::Resource::WithRawMethod_CallResource<pluginv2::Resource::Service> resource;
  pluginv2::Diagnostics::AsyncService diagnostics;
  grpc::health::v1::Health::AsyncService health;
  plugin::GRPCController::AsyncService controller;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;

  // Asks gRPC for the next call through `ask`, unless the server is closing.
  template <class F>
  void askForCall(F ask) {
    absl::MutexLock l(&mu);
    if (closed) return;
    ++calls;
    ask();
  }
  // A call asked for is over with gRPC: it never arrived, or it is finished and done.
  void callGone() {
    absl::MutexLock l(&mu);
    --calls;
  }
  // Once gRPC stopped taking calls: asks for no more, waits until every call is over (they are
  // all cancelled by then, and end without waiting for their handlers), then shuts the queues
  // down, since nothing may be started on them afterwards. False, with the queues left open,
  // when some call was not over within `timeout`.
  bool close(std::chrono::milliseconds timeout) {
    absl::MutexLock l(&mu);
    closed = true;
    auto over = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return calls == 0; };
    if (!mu.AwaitWithTimeout(absl::Condition(&over), absl::FromChrono(timeout))) return false;
    for (auto& cq : cqs) cq->Shutdown();
    return true;
  }

  absl::Mutex mu;
  bool closed ABSL_GUARDED_BY(mu) = false;
  int calls ABSL_GUARDED_BY(mu) = 0;  // asked for and not over yet
};

// Marks the calling thread as one that polls a queue: it must never wait for a step of a call.
void markPollingThread();

// Counts a gRPC call by method and status code.
void countCall(const char* method, const grpc::Status& s);

// The tenant a call names in its metadata, or "".
std::string tenantOf(const grpc::ServerContext& ctx);

// The plugin context of a request, or null when it has none.
std::shared_ptr<const pluginContext> pluginOf(bool has, const pluginv2::PluginContext& p);

// Asks gRPC for the next resource call on queue `cq`, unless the server is closing.
void listenForResourceCall(grpcSide& g, grpc::ServerCompletionQueue* cq,
                           const std::shared_ptr<runtimeState>& rt);

}  // namespace host
