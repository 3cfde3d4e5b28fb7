// The gRPC side of the plugin runtime: the services Grafana calls, on a unix socket.
//
// `pluginServer::start` listens on a fresh socket ("plugin" + random digits in the given folder)
// and serves pluginv2.Resource, pluginv2.Diagnostics, grpc.health.v1.Health and
// plugin.GRPCController from completion queues each polled by one thread of its own (one queue;
// two on a machine of four cores or more). A resource call runs its handler as a coroutine,
// started on the thread of the queue it arrived on: one that needs no upstream (/version) ends
// there without a hop; one that waits on an upstream holds no thread until its answer arrives.
// Health checks are answered on the first queue's thread. Each call has a context that is
// cancelled when Grafana cancels the call or the server stops.
// `stop` stops gracefully: new calls are refused, calls in flight get `grace`, then they are
// cancelled, and the socket file is removed.
//
// The process-level steps (magic cookie, handshake line, signals) live in serveApp. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "host/plugin.h"

namespace host {

struct pluginServerOptions {
  std::string socketDir = "/tmp";
  // How long calls in flight may go on once a stop was asked for.
  std::chrono::milliseconds grace{500};
  // How long `stop` waits for handlers that ignore their cancelled context.
  std::chrono::milliseconds drain{1000};
};

class pluginServer {
 public:
  static base::result<std::unique_ptr<pluginServer>> start(const std::string& pluginID,
                                                           instanceFactory factory,
                                                           const pluginServerOptions& opts);
  ~pluginServer();  // stops if still running

  // The path of the listening socket.
  const std::string& socketPath() const;

  // Blocks until the host called GRPCController/Shutdown or requestStop() was called.
  void waitForStopRequest();
  void requestStop();

  // Stops serving; idempotent. Returns false when some handler was still running at the end of
  // the drain period.
  bool stop() { return stop(defaultGrace(), defaultDrain()); }
  // The same with other limits than the options' (a host that is gone waits for no answer).
  bool stop(std::chrono::milliseconds grace, std::chrono::milliseconds drain);

  struct impl;

 private:
  std::chrono::milliseconds defaultGrace() const;
  std::chrono::milliseconds defaultDrain() const;

  explicit pluginServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
  bool abandoned_ = false;  // gRPC did not let go of every call at the stop
};

}  // namespace host
