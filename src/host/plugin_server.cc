#include "host/plugin_server.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "host/async.h"
#include "host/grpc_engine.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/resource_call.h"
#include "host/send_buffer.h"

namespace host {

namespace {

constexpr int maxReceiveBytes = 16 * 1024 * 1024;

// A method with one request and one answer, answered right on the polling thread: these contact
// no upstream. `ask` asks gRPC for the method's next call; `answer` fills the answer and returns
// the status.
template <class Req, class Resp>
struct unaryMethod {
  const char* name;
  std::function<void(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Resp>*,
                     grpc::ServerCompletionQueue*, void*)>
      ask;
  std::function<grpc::Status(const grpc::ServerContext&, const Req&, Resp&)> answer;
};

template <class Req, class Resp>
class unaryCall {
 public:
  unaryCall(grpcSide& g, const unaryMethod<Req, Resp>& m) : g_(g), m_(m) {
    m_.ask(&ctx_, &in_, &writer_, g_.cqs.front().get(), &arrivedTag_);
  }
  static void listen(grpcSide& g, const unaryMethod<Req, Resp>& m) {
    g.askForCall([&] { new unaryCall(g, m); });
  }

 private:
  void arrived(bool ok) {
    if (!ok) {
      g_.callGone();
      delete this;
      return;
    }
    listen(g_, m_);
    grpc::Status status;
    try {
      status = m_.answer(ctx_, in_, out_);
    } catch (const std::exception& e) {
      logger().error("call failed", {{"method", m_.name}, {"error", e.what()}});
      status = grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
    } catch (...) {
      status = grpc::Status(grpc::StatusCode::UNKNOWN, "call failed");
    }
    countCall(m_.name, status);
    if (status.ok()) {
      writer_.Finish(out_, status, &finishTag_);
    } else {
      writer_.FinishWithError(status, &finishTag_);
    }
  }

  void finished(bool) {
    grpcSide& g = g_;
    delete this;
    g.callGone();
  }

  grpcSide& g_;
  const unaryMethod<Req, Resp>& m_;
  grpc::ServerContext ctx_;
  Req in_;
  Resp out_;
  grpc::ServerAsyncResponseWriter<Resp> writer_{&ctx_};
  cqTag arrivedTag_{this, [](void* c, bool ok) { static_cast<unaryCall*>(c)->arrived(ok); }};
  cqTag finishTag_{this, [](void* c, bool ok) { static_cast<unaryCall*>(c)->finished(ok); }};
};

template <class Req, class Resp>
void listenFor(grpcSide& g, const unaryMethod<Req, Resp>& m) {
  unaryCall<Req, Resp>::listen(g, m);
}

grpc::Status checkHealth(runtimeState& rt, const grpc::ServerContext& ctx,
                         const pluginv2::CheckHealthRequest& in,
                         pluginv2::CheckHealthResponse& out) {
  auto plugin = pluginOf(in.has_plugincontext(), in.plugincontext());
  cancelSource call(rt.root.ctx());
  context callCtx = call.ctx().withPlugin(plugin);
  base::result<instanceHandle> inst = rt.instances.get(callCtx, plugin.get(), tenantOf(ctx));
  if (!inst.ok()) {
    out.set_status(pluginv2::CheckHealthResponse::ERROR);
    out.set_message(inst.err().text());
    return grpc::Status::OK;
  }
  checkHealthResult r = (*inst)->checkHealth(callCtx);
  out.set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(r.status));
  out.set_message(r.message);
  out.set_jsondetails(r.jsonDetails);
  return grpc::Status::OK;
}

// Takes what is left on a queue that was shut down.
void drainQueue(grpc::ServerCompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// How many threads poll gRPC's queues. Grafana sends every call over one connection, so one
// thread reads all of them. Where the process may use four cores or more, a second one takes a
// share of the answers and their writes (cheap calls went from about 33,000 to about 40,000 a
// second on 15 cores); on two cores it gained nothing measurable.
int pollingThreads() { return usableCores() >= 4 ? 2 : 1; }

// A fresh path "<dir>/plugin<digits>" that nothing else holds.
base::result<std::string> newSocketPath(const std::string& dir) {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/plugin" + std::to_string(rng() % 10000000000ULL);
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::newError("failed to create socket file in " + dir + ": " + strerror(errno));
    }
    ::close(fd);
    ::unlink(path.c_str());  // the listener creates the socket under this name
    return path;
  }
  return base::newError("failed to find a free socket name in " + dir);
}

}  // namespace

struct pluginServer::impl {
  std::shared_ptr<runtimeState> rt;
  std::string socketPath;
  pluginServerOptions opts;
  grpcSide side;
  unaryMethod<pluginv2::CheckHealthRequest, pluginv2::CheckHealthResponse> checkHealth;
  unaryMethod<pluginv2::CollectMetricsRequest, pluginv2::CollectMetricsResponse> collectMetrics;
  unaryMethod<::grpc::health::v1::HealthCheckRequest, ::grpc::health::v1::HealthCheckResponse>
      healthCheck;
  unaryMethod<plugin::Empty, plugin::Empty> shutdown;
  std::unique_ptr<::grpc::Server> server;
  std::vector<std::thread> pollers;

  absl::Mutex mu;
  bool stopRequested ABSL_GUARDED_BY(mu) = false;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  bool lastIdle ABSL_GUARDED_BY(mu) = true;

  void defineMethods();
  // The steps of a start: listen on the socket, start the polling threads, ask gRPC for calls.
  // A failed step undoes what the ones before did.
  base::error listen();
  base::error startPolling();
  void askForCalls();
  base::error giveUp(const std::string& why);
  void poll(grpc::ServerCompletionQueue* cq);
};

void pluginServer::impl::defineMethods() {
  using ::grpc::ServerCompletionQueue;
  using ::grpc::ServerContext;
  using ::grpc::Status;
  namespace hv1 = ::grpc::health::v1;
  checkHealth = {"CheckHealth",
                 [this](ServerContext* c, auto* in, auto* w, ServerCompletionQueue* cq, void* tag) {
                   side.diagnostics.RequestCheckHealth(c, in, w, cq, cq, tag);
                 },
                 [this](const ServerContext& c, const auto& in, auto& out) {
                   return host::checkHealth(*rt, c, in, out);
                 }};
  collectMetrics = {
      "CollectMetrics",
      [this](ServerContext* c, auto* in, auto* w, ServerCompletionQueue* cq, void* tag) {
        side.diagnostics.RequestCollectMetrics(c, in, w, cq, cq, tag);
      },
      [](const ServerContext&, const auto&, pluginv2::CollectMetricsResponse& out) {
        out.mutable_metrics()->set_prometheus(metrics().render());
        return Status::OK;
      }};
  healthCheck = {
      "Check",
      [this](ServerContext* c, auto* in, auto* w, ServerCompletionQueue* cq, void* tag) {
        side.health.RequestCheck(c, in, w, cq, cq, tag);
      },
      [](const ServerContext&, const hv1::HealthCheckRequest& in, hv1::HealthCheckResponse& out) {
        if (!in.service().empty() && in.service() != "plugin") {
          return Status(::grpc::StatusCode::NOT_FOUND, "unknown service");
        }
        out.set_status(hv1::HealthCheckResponse::SERVING);
        return Status::OK;
      }};
  shutdown = {"Shutdown",
              [this](ServerContext* c, auto* in, auto* w, ServerCompletionQueue* cq, void* tag) {
                side.controller.RequestShutdown(c, in, w, cq, cq, tag);
              },
              [this](const ServerContext&, const plugin::Empty&, plugin::Empty&) {
                absl::MutexLock l(&mu);
                stopRequested = true;
                return Status::OK;
              }};
}

void pluginServer::impl::poll(grpc::ServerCompletionQueue* cq) {
  pthread_setname_np(pthread_self(), "lumeno-grpc");
  markPollingThread();
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<cqTag*>(tag)->run(ok);
}

pluginServer::pluginServer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

pluginServer::~pluginServer() {
  stop();
  if (abandoned_) (void)impl_.release();
}

const std::string& pluginServer::socketPath() const { return impl_->socketPath; }

base::result<std::unique_ptr<pluginServer>> pluginServer::start(const std::string& pluginID,
                                                                instanceFactory factory,
                                                                const pluginServerOptions& opts) {
  base::result<std::string> path = newSocketPath(opts.socketDir);
  if (!path.ok()) return path.err();
  if (path->size() >= 108) {
    return base::newError("socket path too long for a unix socket: " + *path);
  }

  auto p = std::make_unique<impl>();
  p->opts = opts;
  p->socketPath = *path;
  p->rt = std::make_shared<runtimeState>(pluginID, std::move(factory));
  p->defineMethods();
  if (base::error err = p->listen()) return err;
  if (base::error err = p->startPolling()) return err;
  p->askForCalls();
  return std::unique_ptr<pluginServer>(new pluginServer(std::move(p)));
}

base::error pluginServer::impl::listen() {
  // Before the server exists: gRPC takes its engine for deferred work when it is built.
  if (base::error err = useOwnGrpcEngine()) {
    logger().warn("gRPC keeps its own threads for deferred work", {{"error", err.text()}});
  }
  grpc::ResourceQuota quota("lumeno-plugin");
  quota.Resize(size_t{512} * 1024 * 1024);

  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort("unix:" + socketPath, grpc::InsecureServerCredentials(), &boundPort);
  builder.SetMaxReceiveMessageSize(maxReceiveBytes);
  builder.SetMaxSendMessageSize(-1);
  builder.SetResourceQuota(quota);
  // Nobody reads channelz here; it counts every call under a lock.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // A caller's deadline is the caller's to keep: Grafana's client resets the stream when it gives
  // up, and that cancels the call here like any other cancellation. gRPC's own server-side timer
  // per call would only repeat it, and when many deadlines pass at once its timer threads each
  // run a share of the cancellations and start more threads that never end.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  builder.SetOption(sendBufferOption(serverSendBufferBytes));
  builder.RegisterService(&side.resource);
  builder.RegisterService(&side.diagnostics);
  builder.RegisterService(&side.health);
  builder.RegisterService(&side.controller);
  const int queues = pollingThreads();
  for (int i = 0; i < queues; ++i) side.cqs.push_back(builder.AddCompletionQueue());
  server = builder.BuildAndStart();
  if (!server || boundPort == 0) return giveUp("failed to listen on unix socket " + socketPath);
  return {};
}

base::error pluginServer::impl::startPolling() {
  // The polling threads start before any call is asked for: a queue whose thread cannot be
  // started (a task limit) is asked for no call, and is emptied at the stop instead.
  for (auto& cq : side.cqs) {
    try {
      pollers.emplace_back([this, q = cq.get()] { poll(q); });
    } catch (const std::system_error& e) {
      if (pollers.empty()) return giveUp(std::string("failed to start a thread: ") + e.what());
      logger().warn("serving calls from fewer threads", {{"error", e.what()}});
      break;
    }
  }
  return {};
}

void pluginServer::impl::askForCalls() {
  // A few calls of each method may arrive at once; each one that does asks for the next.
  for (std::size_t q = 0; q < pollers.size(); ++q) {
    for (int i = 0; i < 32; ++i) listenForResourceCall(side, side.cqs[q].get(), rt);
  }
  for (int i = 0; i < 4; ++i) {
    listenFor(side, checkHealth);
    listenFor(side, collectMetrics);
    listenFor(side, healthCheck);
  }
  listenFor(side, shutdown);
}

base::error pluginServer::impl::giveUp(const std::string& why) {
  if (server) server->Shutdown();
  for (auto& cq : side.cqs) {
    cq->Shutdown();
    drainQueue(*cq);
  }
  ::unlink(socketPath.c_str());
  return base::newError(why);
}

void pluginServer::waitForStopRequest() {
  absl::MutexLock l(&impl_->mu);
  impl_->mu.Await(absl::Condition(&impl_->stopRequested));
}

void pluginServer::requestStop() {
  absl::MutexLock l(&impl_->mu);
  impl_->stopRequested = true;
}

std::chrono::milliseconds pluginServer::defaultGrace() const { return impl_->opts.grace; }
std::chrono::milliseconds pluginServer::defaultDrain() const { return impl_->opts.drain; }

bool pluginServer::stop(std::chrono::milliseconds grace, std::chrono::milliseconds drain) {
  {
    absl::MutexLock l(&impl_->mu);
    if (impl_->stopped) return impl_->lastIdle;
    impl_->stopped = true;
    impl_->stopRequested = true;
  }
  // Calls in flight get the grace period; gRPC then cancels what is left, which cancels each
  // call's context. Handlers that ignore their context are cut off at the end of the drain.
  auto deadline = std::chrono::system_clock::now() + grace;
  auto cancelLate = [rt = impl_->rt, grace] {
    rt->waitIdle(grace);
    rt->root.cancel();
  };
  std::optional<std::thread> canceller;
  try {
    canceller.emplace(cancelLate);
  } catch (const std::system_error&) {
    // No thread to spare (a task limit): give the calls their grace here, then stop the server.
    cancelLate();
  }
  impl_->server->Shutdown(deadline);
  if (canceller) canceller->join();
  if (impl_->side.close(drain + std::chrono::seconds(5))) {
    for (auto& t : impl_->pollers) t.join();
    for (std::size_t q = impl_->pollers.size(); q < impl_->side.cqs.size(); ++q) {
      drainQueue(*impl_->side.cqs[q]);
    }
  } else {
    // Never seen: a call that gRPC does not end. The queue and what polls it are left running
    // rather than freed under it.
    logger().error("gRPC calls still open after the stop; leaving the server in place");
    for (auto& t : impl_->pollers) t.detach();
    abandoned_ = true;
  }
  bool idle = impl_->rt->waitIdle(drain);
  ::unlink(impl_->socketPath.c_str());
  absl::MutexLock l(&impl_->mu);
  impl_->lastIdle = idle;
  return idle;
}

}  // namespace host
