#include "host/plugin_server.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <fcntl.h>
#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <pthread.h>
#include <unistd.h>

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "controller.grpc.pb.h"
#include "health.grpc.pb.h"
#include "host/async.h"
#include "host/grpc_engine.h"
#include "host/instance_manager.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/resource_wire.h"
#include "host/send_buffer.h"

namespace host {

namespace {

constexpr int maxReceiveBytes = 16 * 1024 * 1024;

// The plugin context of a request, its strings moved out of `p`.
pluginContext takePluginContext(pluginv2::PluginContext& p) {
  pluginContext pc;
  pc.orgID = p.orgid();
  pc.pluginID = std::move(*p.mutable_pluginid());
  if (p.has_user()) {
    pluginv2::User& u = *p.mutable_user();
    pc.user = user{std::move(*u.mutable_login()), std::move(*u.mutable_name()),
                   std::move(*u.mutable_email()), std::move(*u.mutable_role())};
  }
  if (p.has_appinstancesettings()) {
    pluginv2::AppInstanceSettings& s = *p.mutable_appinstancesettings();
    appInstanceSettings a;
    a.jsonData = std::move(*s.mutable_jsondata());
    for (auto& [k, v] : *s.mutable_decryptedsecurejsondata()) {
      a.decryptedSecureJSONData.emplace(k, std::move(v));
    }
    a.lastUpdatedMS = s.lastupdatedms();
    a.apiVersion = std::move(*s.mutable_apiversion());
    pc.appSettings = std::move(a);
  }
  for (auto& [k, v] : *p.mutable_grafanaconfig()) pc.grafanaConfig.emplace(k, std::move(v));
  pc.pluginVersion = std::move(*p.mutable_pluginversion());
  pc.userAgent = std::move(*p.mutable_useragent());
  pc.apiVersion = std::move(*p.mutable_apiversion());
  return pc;
}

std::shared_ptr<const pluginContext> takePluginOf(bool has, pluginv2::PluginContext& p) {
  if (!has) return nullptr;
  return std::make_shared<const pluginContext>(takePluginContext(p));
}

std::shared_ptr<const pluginContext> pluginOf(bool has, const pluginv2::PluginContext& p) {
  if (!has) return nullptr;
  pluginv2::PluginContext copy = p;
  return takePluginOf(true, copy);
}

// Bodies up to this size are copied into the outgoing message; a larger one is handed to gRPC
// as it is, and freed once gRPC has sent it.
constexpr size_t copiedBodyBytes = 4096;

// One CallResourceResponse on the wire: status and headers (in the first message only), then the
// body as its own slice, so that an answer's bytes are not copied between the handler and the
// socket.
grpc::ByteBuffer encodeResponse(const callResourceResponse* first, std::string&& body) {
  std::string head;
  head.reserve(128 + (body.size() <= copiedBodyBytes ? body.size() : 0));
  if (first) appendResponseHead(head, first->status, first->headers);
  if (body.empty()) {
    grpc::Slice s(head);
    return grpc::ByteBuffer(&s, 1);
  }
  appendBodyPrefix(head, body.size());
  if (body.size() <= copiedBodyBytes) {
    head += body;
    grpc::Slice s(head);
    return grpc::ByteBuffer(&s, 1);
  }
  auto* owned = new std::string(std::move(body));
  grpc::Slice parts[] = {
      grpc::Slice(head),
      grpc::Slice(
          owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); },
          owned),
  };
  return grpc::ByteBuffer(parts, 2);
}

std::string tenantOf(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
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
  rememberedSeries(grpcCalls(), method, std::to_string(static_cast<int>(s.error_code()))).inc();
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

// Set on the threads that poll the queues: they must never wait for a step of a call.
thread_local bool onPollingThread = false;

// One resource call, as the handler sees it. The gRPC side of the call goes away once it is
// finished and done; this state is shared with the handler, which may outlive it when the call is
// cancelled.
class resourceCall;

struct callState {
  explicit callState(const context& parent) : cancel(parent) {}

  cancelSource cancel;
  absl::Mutex mu;
  // State below is protected by mu.
  resourceCall* call ABSL_GUARDED_BY(mu) = nullptr;  // not touched once finished
  bool finished ABSL_GUARDED_BY(mu) = false;
  bool cancelled ABSL_GUARDED_BY(mu) = false;
  bool writing ABSL_GUARDED_BY(mu) = false;
  bool writeOK ABSL_GUARDED_BY(mu) = false;
  // The last message the handler sent, not written yet: it goes out together with the status in
  // one batch (a resource call usually has exactly one message).
  bool pending ABSL_GUARDED_BY(mu) = false;
  grpc::ByteBuffer out ABSL_GUARDED_BY(mu);
  // A handler waiting, without a thread, for the write in flight to complete, and whether it
  // goes on on the worker pool (where it waited from) rather than on the polling thread.
  std::coroutine_handle<> writeWaiter ABSL_GUARDED_BY(mu);
  bool waiterOnPool ABSL_GUARDED_BY(mu) = false;

  // The condition the sender and the call's end wait for: no write in flight.
  bool notWriting() const ABSL_SHARED_LOCKS_REQUIRED(mu) { return !writing; }

  void startWriteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void finishLocked(const grpc::Status& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
};

// The gRPC side of one resource call: asked for before it arrives, deleted once its finish went
// out and gRPC reported it done.
class resourceCall {
 public:
  resourceCall(grpcSide& g, grpc::ServerCompletionQueue* cq, std::shared_ptr<runtimeState> rt)
      : g_(g), cq_(cq), rt_(std::move(rt)), st_(std::make_shared<callState>(rt_->root.ctx())) {
    {
      absl::MutexLock l(&st_->mu);
      st_->call = this;
    }
    ctx_.AsyncNotifyWhenDone(&doneTag_);
    g_.resource.RequestCallResource(&ctx_, &received_, &writer_, cq_, cq_, &arrivedTag_);
  }
  // Asks for the next call of the method on queue `cq`, unless the server is closing.
  static void listen(grpcSide& g, grpc::ServerCompletionQueue* cq,
                     const std::shared_ptr<runtimeState>& rt) {
    g.askForCall([&] { new resourceCall(g, cq, rt); });
  }

  void write(const grpc::ByteBuffer& msg) { writer_.Write(msg, &writeTag_); }
  void finish(const grpc::ByteBuffer* last, const grpc::Status& s) {
    if (last) {
      writer_.WriteAndFinish(*last, grpc::WriteOptions(), s, &finishTag_);
    } else {
      writer_.Finish(s, &finishTag_);
    }
  }

 private:
  void arrived(bool ok) {
    if (!ok) {  // the server is stopping: the call never started, so gRPC reports nothing more
      g_.callGone();
      delete this;
      return;
    }
    listen(g_, cq_, rt_);  // the next call of this method, on the same queue

    // The request is read out now: the handler may still run after gRPC dropped the call. The
    // message lives in an arena on this frame (its parts need no allocation of their own), and
    // the strings the call keeps are moved out of it.
    alignas(std::max_align_t) char block[4096];
    google::protobuf::ArenaOptions arenaOptions;
    arenaOptions.initial_block = block;
    arenaOptions.initial_block_size = sizeof block;
    google::protobuf::Arena arena(arenaOptions);
    auto& in = *google::protobuf::Arena::CreateMessage<pluginv2::CallResourceRequest>(&arena);
    grpc::Status parsed =
        grpc::SerializationTraits<pluginv2::CallResourceRequest>::Deserialize(&received_, &in);
    if (!parsed.ok()) {
      absl::MutexLock l(&st_->mu);
      st_->finishLocked(parsed);
      return;
    }
    auto req = std::make_shared<callResourceRequest>();
    req->plugin = takePluginOf(in.has_plugincontext(), *in.mutable_plugincontext());
    req->path = std::move(*in.mutable_path());
    req->method = std::move(*in.mutable_method());
    req->url = std::move(*in.mutable_url());
    for (auto& [k, list] : *in.mutable_headers()) {
      req->headers[k].assign(std::make_move_iterator(list.mutable_values()->begin()),
                             std::make_move_iterator(list.mutable_values()->end()));
    }
    req->body = std::move(*in.mutable_body());

    rt_->callStarted();
    spawn(runResourceCall(rt_, st_, std::move(req), tenantOf(ctx_)));
  }

  void wrote(bool ok) {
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

  void finished(bool) {
    finishSeen_ = true;
    endIfDone();
  }

  // Reported once the call is over: finished, or cancelled by the caller or the server's stop.
  void done(bool) {
    doneSeen_ = true;
    if (ctx_.IsCancelled()) {
      std::shared_ptr<callState> st = st_;
      st->cancel.cancel();  // outbound requests of the handler abort now
      absl::MutexLock l(&st->mu);
      st->cancelled = true;
      if (!st->writing) st->finishLocked(grpc::Status::CANCELLED);
    }
    endIfDone();
  }

  void endIfDone() {
    if (!finishSeen_ || !doneSeen_) return;
    grpcSide& g = g_;
    delete this;
    g.callGone();
  }

  static task<void> runResourceCall(std::shared_ptr<runtimeState> rt, std::shared_ptr<callState> st,
                                    std::shared_ptr<callResourceRequest> req, std::string tenant);

  grpcSide& g_;
  grpc::ServerCompletionQueue* cq_;
  std::shared_ptr<runtimeState> rt_;
  std::shared_ptr<callState> st_;
  grpc::ServerContext ctx_;
  grpc::ByteBuffer received_;
  grpc::ServerAsyncWriter<grpc::ByteBuffer> writer_{&ctx_};
  bool finishSeen_ = false;
  bool doneSeen_ = false;
  cqTag arrivedTag_{this, [](void* c, bool ok) { static_cast<resourceCall*>(c)->arrived(ok); }};
  cqTag writeTag_{this, [](void* c, bool ok) { static_cast<resourceCall*>(c)->wrote(ok); }};
  cqTag finishTag_{this, [](void* c, bool ok) { static_cast<resourceCall*>(c)->finished(ok); }};
  cqTag doneTag_{this, [](void* c, bool ok) { static_cast<resourceCall*>(c)->done(ok); }};
};

void callState::startWriteLocked() {
  writing = true;
  pending = false;
  call->write(out);
  out.Clear();  // gRPC holds the bytes until they are sent, and frees them then
}

void callState::finishLocked(const grpc::Status& s) {
  if (finished) return;
  finished = true;
  countCall("CallResource", s);
  // The gRPC side may go away at any time after this: it is not touched again.
  call->finish(pending && !cancelled ? &out : nullptr, s);
  out.Clear();
}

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
    if (st.pending && onPollingThread) {
      // The write before completes on this very thread: waiting for it here would stop the
      // server. Handlers that send several messages use sendPart.
      logger().error("a second message was sent without waiting on the thread that serves calls");
      return false;
    }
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
  // Suspends until the write in flight completes (the polling thread resumes it).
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
    st.startWriteLocked();
    return true;
  }

  void fillLocked(callState& st, callResourceResponse&& msg) ABSL_EXCLUSIVE_LOCKS_REQUIRED(st.mu) {
    st.out = encodeResponse(sentFirst_ ? nullptr : &msg, std::move(msg.body));
    sentFirst_ = true;
    st.pending = true;
  }

  std::shared_ptr<callState> st_;
  bool sentFirst_ = false;
};

// Runs one resource call to its end: on the polling thread until the handler first waits, then on
// whichever thread resumes it. Owns everything the handler borrows.
task<void> resourceCall::runResourceCall(std::shared_ptr<runtimeState> rt,
                                         std::shared_ptr<callState> st,
                                         std::shared_ptr<callResourceRequest> req,
                                         std::string tenant) {
  const context& callCtx = st->cancel.ctx();
  grpc::Status status = grpc::Status::OK;
  if (!callCtx.done()) {
    context withPlugin = callCtx.withPlugin(req->plugin);
    grpcSender sender(st);
    base::error err;
    // Whatever throws, making the instance included (a thread it cannot start), ends this call
    // with an error instead of leaving it open.
    try {
      base::result<instanceHandle> inst = rt->instances.get(withPlugin, req->plugin.get(), tenant);
      if (!inst.ok()) {
        err = inst.err();
      } else {
        err = co_await (*inst)->callResource(withPlugin, *req, sender);
      }
    } catch (const std::exception& e) {
      logger().error("resource call failed", {{"path", req->path}, {"error", e.what()}});
      err = base::newError(e.what());
    } catch (...) {
      err = base::newError("resource call failed");
    }
    if (err) status = grpc::Status(grpc::StatusCode::UNKNOWN, err.text());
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
  onPollingThread = true;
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

  // Before the server exists: gRPC takes its engine for deferred work when it is built.
  if (base::error err = useOwnGrpcEngine()) {
    logger().warn("gRPC keeps its own threads for deferred work", {{"error", err.text()}});
  }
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
  // A caller's deadline is the caller's to keep: Grafana's client resets the stream when it gives
  // up, and that cancels the call here like any other cancellation. gRPC's own server-side timer
  // per call would only repeat it, and when many deadlines pass at once its timer threads each
  // run a share of the cancellations and start more threads that never end.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  builder.SetOption(sendBufferOption(serverSendBufferBytes));
  builder.RegisterService(&p->side.resource);
  builder.RegisterService(&p->side.diagnostics);
  builder.RegisterService(&p->side.health);
  builder.RegisterService(&p->side.controller);
  const int pollers = pollingThreads();
  for (int i = 0; i < pollers; ++i) p->side.cqs.push_back(builder.AddCompletionQueue());
  p->server = builder.BuildAndStart();
  auto giveUp = [&p](const std::string& why) {
    if (p->server) p->server->Shutdown();
    for (auto& cq : p->side.cqs) {
      cq->Shutdown();
      drainQueue(*cq);
    }
    ::unlink(p->socketPath.c_str());
    return base::newError(why);
  };
  if (!p->server || boundPort == 0) {
    return giveUp("failed to listen on unix socket " + p->socketPath);
  }
  // The polling threads start before any call is asked for: a queue whose thread cannot be
  // started (a task limit) is asked for no call, and is emptied at the stop instead.
  impl* raw = p.get();
  for (auto& cq : p->side.cqs) {
    try {
      p->pollers.emplace_back([raw, q = cq.get()] { raw->poll(q); });
    } catch (const std::system_error& e) {
      if (p->pollers.empty()) return giveUp(std::string("failed to start a thread: ") + e.what());
      logger().warn("serving calls from fewer threads", {{"error", e.what()}});
      break;
    }
  }
  // A few calls of each method may arrive at once; each one that does asks for the next.
  for (std::size_t q = 0; q < p->pollers.size(); ++q) {
    for (int i = 0; i < 32; ++i) resourceCall::listen(p->side, p->side.cqs[q].get(), p->rt);
  }
  for (int i = 0; i < 4; ++i) {
    listenFor(p->side, p->checkHealth);
    listenFor(p->side, p->collectMetrics);
    listenFor(p->side, p->healthCheck);
  }
  listenFor(p->side, p->shutdown);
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
