#include "host/plugin_server.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <unistd.h>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <random>
#include <thread>

#include "backend.grpc.pb.h"
#include "controller.grpc.pb.h"
#include "health.grpc.pb.h"
#include "host/instance_manager.h"
#include "host/log.h"
#include "host/metrics.h"

namespace host {

namespace {

constexpr int maxReceiveBytes = 16 * 1024 * 1024;

pluginContext toPluginContext(const pluginv2::PluginContext& p) {
  pluginContext pc;
  pc.orgID = p.orgid();
  pc.pluginID = p.pluginid();
  if (p.has_user()) {
    pc.user = user{p.user().login(), p.user().name(), p.user().email(), p.user().role()};
  }
  if (p.has_appinstancesettings()) {
    const auto& s = p.appinstancesettings();
    appInstanceSettings a;
    a.jsonData = s.jsondata();
    a.decryptedSecureJSONData.insert(s.decryptedsecurejsondata().begin(),
                                     s.decryptedsecurejsondata().end());
    a.lastUpdatedMS = s.lastupdatedms();
    a.apiVersion = s.apiversion();
    pc.appSettings = std::move(a);
  }
  pc.grafanaConfig.insert(p.grafanaconfig().begin(), p.grafanaconfig().end());
  pc.pluginVersion = p.pluginversion();
  pc.userAgent = p.useragent();
  pc.apiVersion = p.apiversion();
  return pc;
}

std::shared_ptr<const pluginContext> pluginOf(bool has, const pluginv2::PluginContext& p) {
  if (!has) return nullptr;
  return std::make_shared<const pluginContext>(toPluginContext(p));
}

std::string tenantOf(const grpc::CallbackServerContext* ctx) {
  const auto& md = ctx->client_metadata();
  auto it = md.find("tenantid");
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

// Counts gRPC calls by method and status code.
counterFamily& grpcCalls() {
  static counterFamily& f = metrics().counter("lumeno_grpc_server_handled_total",
                                              "gRPC calls handled, by method and status code.",
                                              {"grpc_method", "grpc_code"});
  return f;
}

void countCall(const char* method, const grpc::Status& s) {
  grpcCalls().with({method, std::to_string(static_cast<int>(s.error_code()))}).inc();
}

}  // namespace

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

namespace {

// One resource call. The reactor belongs to gRPC and goes away in OnDone; this state is shared
// with the worker running the handler, which may outlive the reactor when the call is cancelled.
struct callState {
  explicit callState(const context& parent) : cancel(parent) {}

  cancelSource cancel;
  absl::Mutex mu;
  // State below is protected by mu.
  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* reactor ABSL_GUARDED_BY(mu) = nullptr;
  bool finished ABSL_GUARDED_BY(mu) = false;
  bool cancelled ABSL_GUARDED_BY(mu) = false;
  bool writing ABSL_GUARDED_BY(mu) = false;
  bool writeOK ABSL_GUARDED_BY(mu) = false;
  // The last message the handler sent, not written yet: it goes out together with the status in
  // one batch (a resource call usually has exactly one message).
  bool pending ABSL_GUARDED_BY(mu) = false;
  pluginv2::CallResourceResponse out ABSL_GUARDED_BY(mu);
  // A handler waiting, without a thread, for the write in flight to complete, and whether it
  // goes on on the worker pool (where it waited from) rather than on gRPC's thread.
  std::coroutine_handle<> writeWaiter ABSL_GUARDED_BY(mu);
  bool waiterOnPool ABSL_GUARDED_BY(mu) = false;

  // The condition the sender and the call's end wait for: no write in flight.
  bool notWriting() const ABSL_SHARED_LOCKS_REQUIRED(mu) { return !writing; }

  void finishLocked(const grpc::Status& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (finished) return;
    finished = true;
    countCall("CallResource", s);
    // OnDone may run at any time after this: the reactor is not touched again.
    if (pending && !cancelled) {
      reactor->StartWriteAndFinish(&out, grpc::WriteOptions(), s);
    } else {
      reactor->Finish(s);
    }
  }
};

class grpcSender final : public callResourceSender {
 public:
  explicit grpcSender(std::shared_ptr<callState> st) : st_(std::move(st)) {}

  bool send(const callResourceResponse& msg) override {
    callResourceResponse copy = msg;
    return send(std::move(copy));
  }

  bool send(callResourceResponse&& msg) override {
    callState& st = *st_;
    absl::MutexLock l(&st.mu);
    if (st.finished || st.cancelled) return false;
    if (startPendingLocked(st)) {
      // A further message: the one before goes out first.
      st.mu.Await(absl::Condition(&st, &callState::notWriting));
      if (!st.writeOK || st.cancelled) return false;
    }
    fillLocked(st, std::move(msg));
    return true;
  }

  task<bool> sendPart(callResourceResponse&& msg) override {
    callState& st = *st_;
    bool wrote = false;
    {
      absl::MutexLock l(&st.mu);
      if (st.finished || st.cancelled) co_return false;
      // The part before goes out now; this one waits in its place until gRPC took it.
      wrote = startPendingLocked(st);
    }
    if (wrote) co_await writeDone{st};
    absl::MutexLock l(&st.mu);
    if (st.finished || st.cancelled || (wrote && !st.writeOK)) co_return false;
    fillLocked(st, std::move(msg));
    co_return true;
  }

 private:
  // Suspends until the write in flight completes (OnWriteDone resumes it).
  struct writeDone {
    callState& st;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      absl::MutexLock l(&st.mu);
      if (!st.writing) return false;
      st.writeWaiter = h;
      st.waiterOnPool = workerPool::cpu().runsHere();
      return true;
    }
    void await_resume() const noexcept {}
  };

  // Starts writing the message that waits to go out, if there is one.
  static bool startPendingLocked(callState& st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(st.mu) {
    if (!st.pending) return false;
    st.writing = true;
    st.pending = false;
    st.reactor->StartWrite(&st.out);
    return true;
  }

  void fillLocked(callState& st, callResourceResponse&& msg) ABSL_EXCLUSIVE_LOCKS_REQUIRED(st.mu) {
    st.out.Clear();
    if (!sentFirst_) {
      st.out.set_code(msg.status);
      for (const auto& [k, values] : msg.headers) {
        auto& list = (*st.out.mutable_headers())[k];
        for (const auto& v : values) list.add_values(v);
      }
      sentFirst_ = true;
    }
    st.out.set_body(std::move(msg.body));
    st.pending = true;
  }

  std::shared_ptr<callState> st_;
  bool sentFirst_ = false;
};

class callResourceReactor final : public grpc::ServerWriteReactor<pluginv2::CallResourceResponse> {
 public:
  explicit callResourceReactor(std::shared_ptr<callState> st) : st_(std::move(st)) {
    absl::MutexLock l(&st_->mu);
    st_->reactor = this;
  }

  void OnWriteDone(bool ok) override {
    std::shared_ptr<callState> st = st_;
    std::coroutine_handle<> waiter;
    bool onPool = false;
    {
      absl::MutexLock l(&st->mu);
      st->writing = false;
      st->writeOK = ok;
      waiter = std::exchange(st->writeWaiter, nullptr);
      onPool = st->waiterOnPool;
      if (st->cancelled) st->finishLocked(grpc::Status::CANCELLED);
    }
    if (!waiter) return;
    // A handler that runs on the pool writes its next part there: rendering the rest of a large
    // answer on this thread would keep every call behind it waiting. One that runs where calls
    // arrive goes on here.
    if (onPool) {
      workerPool::cpu().post([waiter] { waiter.resume(); });
    } else {
      waiter.resume();
    }
  }

  void OnCancel() override {
    std::shared_ptr<callState> st = st_;
    st->cancel.cancel();  // outbound requests of the handler abort now
    absl::MutexLock l(&st->mu);
    st->cancelled = true;
    if (!st->writing) st->finishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override { delete this; }

 private:
  std::shared_ptr<callState> st_;
};

// Runs one resource call to its end: on the gRPC thread until the handler first waits, then on
// whichever thread resumes it. Owns everything the handler borrows.
task<void> runResourceCall(std::shared_ptr<runtimeState> rt, std::shared_ptr<callState> st,
                           std::shared_ptr<callResourceRequest> req, std::string tenant) {
  const context& callCtx = st->cancel.ctx();
  grpc::Status status = grpc::Status::OK;
  if (!callCtx.done()) {
    context withPlugin = callCtx.withPlugin(req->plugin);
    base::result<instanceHandle> inst = rt->instances.get(withPlugin, req->plugin.get(), tenant);
    if (!inst.ok()) {
      status = grpc::Status(grpc::StatusCode::UNKNOWN, inst.err().text());
    } else {
      grpcSender sender(st);
      base::error err;
      try {
        err = co_await (*inst)->callResource(withPlugin, *req, sender);
      } catch (const std::exception& e) {
        logger().error("resource call failed", {{"path", req->path}, {"error", e.what()}});
        err = base::newError(e.what());
      } catch (...) {
        err = base::newError("resource call failed");
      }
      if (err) status = grpc::Status(grpc::StatusCode::UNKNOWN, err.text());
    }
  }
  {
    absl::MutexLock l(&st->mu);
    st->mu.Await(absl::Condition(st.get(), &callState::notWriting));
    // A call cut short (the caller went away, or the server is stopping) ends as cancelled;
    // what the handler wrote after its context was done is not sent.
    if (callCtx.done()) st->cancelled = true;
    st->finishLocked(st->cancelled ? grpc::Status::CANCELLED : status);
  }
  rt->callEnded();
}

class resourceService final : public pluginv2::Resource::CallbackService {
 public:
  explicit resourceService(std::shared_ptr<runtimeState> rt) : rt_(std::move(rt)) {}

  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext* ctx, const pluginv2::CallResourceRequest* in) override {
    auto st = std::make_shared<callState>(rt_->root.ctx());
    auto* reactor = new callResourceReactor(st);

    // The request is copied out now: the handler may still run after gRPC dropped the call.
    auto req = std::make_shared<callResourceRequest>();
    req->plugin = pluginOf(in->has_plugincontext(), in->plugincontext());
    req->path = in->path();
    req->method = in->method();
    req->url = in->url();
    for (const auto& [k, list] : in->headers()) {
      req->headers[k].assign(list.values().begin(), list.values().end());
    }
    req->body = in->body();

    rt_->callStarted();
    spawn(runResourceCall(rt_, std::move(st), std::move(req), tenantOf(ctx)));
    return reactor;
  }

 private:
  std::shared_ptr<runtimeState> rt_;
};

class diagnosticsService final : public pluginv2::Diagnostics::CallbackService {
 public:
  explicit diagnosticsService(std::shared_ptr<runtimeState> rt) : rt_(std::move(rt)) {}

  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* ctx,
                                        const pluginv2::CheckHealthRequest* in,
                                        pluginv2::CheckHealthResponse* out) override {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    auto plugin = pluginOf(in->has_plugincontext(), in->plugincontext());
    std::string tenant = tenantOf(ctx);
    // Health checks contact no upstream: answered right here, on the gRPC thread.
    {
      const std::shared_ptr<runtimeState>& rt = rt_;
      cancelSource call(rt->root.ctx());
      context callCtx = call.ctx().withPlugin(plugin);
      grpc::Status status = grpc::Status::OK;
      base::result<instanceHandle> inst = rt->instances.get(callCtx, plugin.get(), tenant);
      if (!inst.ok()) {
        out->set_status(pluginv2::CheckHealthResponse::ERROR);
        out->set_message(inst.err().text());
      } else {
        try {
          checkHealthResult r = (*inst)->checkHealth(callCtx);
          out->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(r.status));
          out->set_message(r.message);
          out->set_jsondetails(r.jsonDetails);
        } catch (const std::exception& e) {
          logger().error("health check failed", {{"error", e.what()}});
          status = grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
        } catch (...) {
          status = grpc::Status(grpc::StatusCode::UNKNOWN, "health check failed");
        }
      }
      countCall("CheckHealth", status);
      reactor->Finish(status);
    }
    return reactor;
  }

  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* ctx,
                                           const pluginv2::CollectMetricsRequest*,
                                           pluginv2::CollectMetricsResponse* out) override {
    out->mutable_metrics()->set_prometheus(metrics().render());
    countCall("CollectMetrics", grpc::Status::OK);
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  std::shared_ptr<runtimeState> rt_;
};

class healthService final : public grpc::health::v1::Health::CallbackService {
 public:
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx,
                                  const grpc::health::v1::HealthCheckRequest* in,
                                  grpc::health::v1::HealthCheckResponse* out) override {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    if (in->service().empty() || in->service() == "plugin") {
      out->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
      reactor->Finish(grpc::Status::OK);
    } else {
      reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
    }
    return reactor;
  }
};

class controllerService final : public plugin::GRPCController::CallbackService {
 public:
  explicit controllerService(std::function<void()> onShutdown)
      : onShutdown_(std::move(onShutdown)) {}

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const plugin::Empty*,
                                     plugin::Empty*) override {
    onShutdown_();
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  std::function<void()> onShutdown_;
};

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
  std::unique_ptr<resourceService> resource;
  std::unique_ptr<diagnosticsService> diagnostics;
  std::unique_ptr<healthService> health;
  std::unique_ptr<controllerService> controller;
  std::unique_ptr<grpc::Server> server;

  absl::Mutex mu;
  bool stopRequested ABSL_GUARDED_BY(mu) = false;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  bool lastIdle ABSL_GUARDED_BY(mu) = true;
};

pluginServer::pluginServer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

pluginServer::~pluginServer() { stop(); }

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
  p->resource = std::make_unique<resourceService>(p->rt);
  p->diagnostics = std::make_unique<diagnosticsService>(p->rt);
  p->health = std::make_unique<healthService>();
  impl* raw = p.get();
  p->controller = std::make_unique<controllerService>([raw] {
    absl::MutexLock l(&raw->mu);
    raw->stopRequested = true;
  });

  grpc::ResourceQuota quota("lumeno-plugin");
  quota.Resize(size_t{512} * 1024 * 1024);

  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort("unix:" + p->socketPath, grpc::InsecureServerCredentials(), &boundPort);
  builder.SetMaxReceiveMessageSize(maxReceiveBytes);
  builder.SetMaxSendMessageSize(-1);
  builder.SetResourceQuota(quota);
  // Nobody reads channelz here; it counts every call under a lock.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  builder.RegisterService(p->resource.get());
  builder.RegisterService(p->diagnostics.get());
  builder.RegisterService(p->health.get());
  builder.RegisterService(p->controller.get());
  p->server = builder.BuildAndStart();
  if (!p->server || boundPort == 0) {
    ::unlink(p->socketPath.c_str());
    return base::newError("failed to listen on unix socket " + p->socketPath);
  }
  return std::unique_ptr<pluginServer>(new pluginServer(std::move(p)));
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
  std::thread canceller([rt = impl_->rt, grace] {
    rt->waitIdle(grace);
    rt->root.cancel();
  });
  impl_->server->Shutdown(deadline);
  canceller.join();
  bool idle = impl_->rt->waitIdle(drain);
  ::unlink(impl_->socketPath.c_str());
  absl::MutexLock l(&impl_->mu);
  impl_->lastIdle = idle;
  return idle;
}

}  // namespace host
