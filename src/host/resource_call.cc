#include "host/resource_call.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <iterator>

#include "host/async.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/resource_wire.h"

namespace host {

namespace {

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

// The headers of a request, their values moved out of `wire`. The message's map iterates in hash
// order: the names are sorted once and the map is built front to back, which keeps a call with
// tens of thousands of headers linear instead of rebalancing the tree on every insert.
headerMap takeHeaders(google::protobuf::Map<std::string, pluginv2::StringList>& wire) {
  using entry = google::protobuf::Map<std::string, pluginv2::StringList>::value_type;
  std::vector<entry*> sorted;
  sorted.reserve(wire.size());
  for (entry& e : wire) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const entry* a, const entry* b) { return a->first < b->first; });
  headerMap out;
  for (entry* e : sorted) {
    auto* values = e->second.mutable_values();
    out.emplace_hint(out.end(), e->first,
                     std::vector<std::string>(std::make_move_iterator(values->begin()),
                                              std::make_move_iterator(values->end())));
  }
  return out;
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

// Counts gRPC calls by method and status code.
counterFamily& grpcCalls() {
  static counterFamily& f = metrics().counter("lumeno_grpc_server_handled_total",
                                              "gRPC calls handled, by method and status code.",
                                              {"grpc_method", "grpc_code"});
  return f;
}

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
    req->headers = takeHeaders(*in.mutable_headers());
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

}  // namespace

std::shared_ptr<const pluginContext> pluginOf(bool has, const pluginv2::PluginContext& p) {
  if (!has) return nullptr;
  pluginv2::PluginContext copy = p;
  return takePluginOf(true, copy);
}

std::string tenantOf(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  auto it = md.find("tenantid");
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

void countCall(const char* method, const grpc::Status& s) {
  rememberedSeries(grpcCalls(), method, std::to_string(static_cast<int>(s.error_code()))).inc();
}

void markPollingThread() { onPollingThread = true; }

void listenForResourceCall(grpcSide& g, grpc::ServerCompletionQueue* cq,
                           const std::shared_ptr<runtimeState>& rt) {
  resourceCall::listen(g, cq, rt);
}

}  // namespace host
