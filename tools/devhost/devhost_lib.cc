/*
 * Runs a plugin binary as a child process and talks to it over gRPC, as Grafana's backend would.
 * Launching spawns the child with its output on two pipes, starts a reader thread for each, waits
 * for the handshake line on stdout and connects to the address in it. The readers share buffers
 * with callers under one mutex, and an exit status is stored once because the kernel hands it out
 * only once. Ending goes in a fixed order: process gone, readers joined, pipes closed. The
 * remaining functions build requests from host settings and make log lines readable.
 */
#include "devhost/devhost_lib.h"

#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "controller.grpc.pb.h"
#include "host/http.h"

extern char** environ;

namespace devhost {

namespace {

using namespace std::chrono_literals;

// Grafana's environment for a backend plugin, on top of the inherited one.
std::vector<std::string> childEnv(const envChanges& changes) {
  // Keyed by name, so that later settings replace inherited ones and the child gets each name
  // once.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    // Splits at the first "=" only: "X=a=b" gives the name X and the value "a=b". An entry without
    // "=" is dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["grafana_plugin_type"] = "datasource";
  env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  env["PLUGIN_MIN_PORT"] = "10000";
  env["PLUGIN_MAX_PORT"] = "25000";
  // Applied last, so a caller can override or remove even the plugin variables set above.
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Owns both ends of a pipe and closes what is left on every return path.
struct pipeFD {
  int fd[2] = {-1, -1};
  ~pipeFD() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Hands the descriptor to a new owner; the -1 left behind keeps the destructor from closing it a
  // second time.
  int release(int i) { return std::exchange(fd[i], -1); }
};

// `outFD` and `errFD` become the child's stdout and stderr; `closeA` and `closeB` are the parent's
// read ends, which the child must not hold.
base::result<pid_t> spawn(const std::string& binary, const envChanges& changes, int outFD,
                          int errFD, int closeA, int closeB) {
  std::vector<std::string> env = childEnv(changes);
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, which must stay unchanged until the spawn call
  // has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFD, 1);
  posix_spawn_file_actions_adddup2(&fa, errFD, 2);
  posix_spawn_file_actions_addclose(&fa, closeA);
  posix_spawn_file_actions_addclose(&fa, closeB);
  pid_t pid = -1;
  // The error comes as the return value, not in errno. The path is used as given, without a search
  // through PATH.
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::newError("failed to start " + binary + ": " + std::strerror(rc));
  return pid;
}

// Polls every 2 ms until the child has ended or the time is up; nullopt means it still runs. A
// timeout of zero checks exactly once.
std::optional<exitStatus> waitPid(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Success here also removes the child's entry in the kernel, so a later wait for the same pid
    // cannot get the status again.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(st)) return exitStatus{true, WEXITSTATUS(st)};
      // Without WUNTRACED only ended children are reported, so one that did not exit was killed,
      // and the number is the signal's.
      return exitStatus{false, WTERMSIG(st)};
    }
    // There is no such child to wait for. This is reported as an exit with -1 so that callers do
    // not keep waiting.
    if (r < 0) return exitStatus{true, -1};
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::string rpcError(const grpc::Status& st) {
  return "rpc error: code = " + std::to_string(static_cast<int>(st.error_code())) +
         " desc = " + st.error_message();
}

}  // namespace

// State shared by the callers and the two reader threads. The descriptors, the pid and the
// callback need no lock: they are set before the readers start, and the descriptors are closed
// only after both are joined.
struct pluginProcess::impl {
  pid_t pid = -1;
  int outFD = -1;
  int errFD = -1;
  std::thread outReader;
  std::thread errReader;
  std::function<void(const std::string&)> onStderrLine;

  mutable absl::Mutex mu;
  std::string outBuf ABSL_GUARDED_BY(mu);  // stdout before and after the handshake line
  bool outEOF ABSL_GUARDED_BY(mu) = false;
  // Index in `outBuf` of the newline that ends the handshake, npos until it has arrived.
  size_t handshakeEnd ABSL_GUARDED_BY(mu) = std::string::npos;
  std::string errText ABSL_GUARDED_BY(mu);
  std::optional<exitStatus> exit ABSL_GUARDED_BY(mu);

  std::unique_ptr<pluginv2::Resource::Stub> resource;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics;
  std::unique_ptr<plugin::GRPCController::Stub> controller;

  void readStdout() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(outFD, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Taken only after the read, which may block for a long time; holding it there would stall
      // everyone who wants the buffers.
      absl::MutexLock l(&mu);
      if (n <= 0) {
        // Wakes launch() at once when the plugin ends without a handshake, instead of letting it
        // sit out the timeout.
        outEOF = true;
        return;
      }
      outBuf.append(buf, static_cast<size_t>(n));
      if (handshakeEnd == std::string::npos) {
        // The line can arrive in pieces, so the whole buffer is searched: "1|2|unix|/tmp/p" and
        // then "|grpc\n" put the newline at index 20.
        size_t nl = outBuf.find('\n');
        if (nl != std::string::npos) handshakeEnd = nl;
      }
    }
  }

  void readStderr() {
    // Holds the unfinished last line between reads: after "a\nb" the callback gets a, and b waits
    // for its newline or the end of the stream.
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFD, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        absl::MutexLock l(&mu);
        errText.append(buf, static_cast<size_t>(n));
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Called on the reader thread without the lock, so the callback may use stderrText(). It
        // must not call stop() or waitExit(), which can join this very thread.
        if (onStderrLine) onStderrLine(line);
      }
    }
    if (!pending.empty() && onStderrLine) onStderrLine(pending);
  }

  // Returns the stored status if there is one and otherwise waits up to `timeout`. The wait runs
  // without the lock, so the readers can go on storing output meanwhile.
  std::optional<exitStatus> reap(std::chrono::milliseconds timeout) {
    {
      absl::MutexLock l(&mu);
      if (exit) return exit;
    }
    std::optional<exitStatus> st = waitPid(pid, timeout);
    absl::MutexLock l(&mu);
    if (st) exit = st;
    return exit;
  }

  // Returns only when both pipes have reached their end, so it belongs after the process has
  // ended; with a live plugin it would block. Joining comes before closing, because a closed
  // number could be reused while a reader still reads from it. Calling it again does nothing.
  void joinReaders() {
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
    if (outFD >= 0) ::close(std::exchange(outFD, -1));
    if (errFD >= 0) ::close(std::exchange(errFD, -1));
  }
};

pluginProcess::pluginProcess(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

pluginProcess::~pluginProcess() {
  // A process that has ended already needs no stop, but its readers must still be joined:
  // destroying a joinable std::thread terminates the program.
  if (!impl_->reap(0ms)) stop();
  impl_->joinReaders();
}

// Expects core|app|network|address, then optionally the protocol and a certificate.
// "1|2|unix|/tmp/p|grpc" passes with core 1, app 2 and the address /tmp/p.
base::result<handshake> parseHandshake(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    // Without a further bar the length is npos, which takes the rest of the line. A bar at the end
    // yields an empty last field.
    parts.push_back(line.substr(start, bar == std::string::npos ? bar : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 4) return base::newError("Unrecognized remote plugin message: " + line);
  handshake hs;
  hs.line = line;
  // std::stoi throws both for text that is no number and for one out of range.
  try {
    hs.core = std::stoi(parts[0]);
    hs.app = std::stoi(parts[1]);
  } catch (const std::exception&) {
    return base::newError("bad protocol versions in handshake: " + line);
  }
  hs.network = parts[2];
  hs.address = parts[3];
  // A line of only four fields therefore fails the grpc check below.
  hs.protocol = parts.size() > 4 ? parts[4] : "netrpc";
  if (hs.core != 1) return base::newError("incompatible core API version: " + line);
  if (hs.app != 2) return base::newError("unsupported plugin protocol version: " + line);
  if (hs.protocol != "grpc") return base::newError("plugin protocol is not grpc: " + line);
  if (hs.network != "unix" && hs.network != "tcp") {
    return base::newError("unknown network in handshake: " + line);
  }
  // Only a sixth field of more than 50 characters is taken for a certificate; an empty or shorter
  // one is let through.
  if (parts.size() > 5 && parts[5].size() > 50) {
    return base::newError("plugin sent a server certificate, which Grafana cannot use");
  }
  return hs;
}

base::result<std::unique_ptr<pluginProcess>> pluginProcess::launch(const launchOptions& opts) {
  pipeFD out, err;
  // Close-on-exec keeps children started at the same time by other threads from inheriting a write
  // end, which would hold the pipe open after the plugin has gone.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return base::newError("failed to create pipes");
  }
  base::result<pid_t> pid =
      spawn(opts.binary, opts.env, out.fd[1], err.fd[1], out.fd[0], err.fd[0]);
  if (!pid.ok()) return pid.err();

  auto p = std::make_unique<impl>();
  p->pid = *pid;
  // The read ends now belong to `p`. The parent's write ends are closed right after, since the
  // readers would otherwise never see the end of the stream.
  p->outFD = out.release(0);
  p->errFD = err.release(0);
  ::close(out.release(1));
  ::close(err.release(1));
  p->onStderrLine = opts.onStderrLine ? opts.onStderrLine : [](const std::string& line) {
    std::string s = "plugin: " + readableLogLine(line) + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
  };
  // The threads keep this plain pointer. It stays valid when `p` is moved into the pluginProcess
  // below, as only the ownership moves and not the object.
  impl* raw = p.get();
  p->outReader = std::thread([raw] { raw->readStdout(); });
  p->errReader = std::thread([raw] { raw->readStderr(); });

  std::string line;
  bool got = false;
  {
    absl::MutexLock l(&raw->mu);
    auto ready = [raw]() ABSL_SHARED_LOCKS_REQUIRED(raw->mu) {
      return raw->handshakeEnd != std::string::npos || raw->outEOF;
    };
    // Returns on a complete line, on the end of stdout or at the timeout. Output that ends without
    // a newline does not count as a handshake.
    raw->mu.AwaitWithTimeout(absl::Condition(&ready), absl::FromChrono(opts.handshakeTimeout));
    if (raw->handshakeEnd != std::string::npos) {
      line = raw->outBuf.substr(0, raw->handshakeEnd);
      got = true;
    }
  }
  // Cleans up for every failure after the readers have started. The kill lets the pipes end, the
  // join then makes the stderr text complete, and only after that is it copied into the message.
  // Returning without the join would destroy running threads.
  auto fail = [&](const std::string& why) -> base::error {
    ::kill(raw->pid, SIGKILL);
    raw->reap(5000ms);
    raw->joinReaders();
    std::string errText;
    {
      absl::MutexLock l(&raw->mu);
      errText = raw->errText;
    }
    return base::newError(why + (errText.empty() ? "" : "; stderr: " + errText));
  };
  if (!got) return fail("plugin did not print a handshake line in time");
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();

  base::result<handshake> hs = parseHandshake(line);
  if (!hs.ok()) return fail(hs.err().text());
  std::string target = hs->network == "unix" ? "unix:" + hs->address : hs->address;
  grpc::ChannelArguments args;
  // gRPC refuses received messages above 4 MB by default, which a large resource answer could
  // exceed.
  args.SetMaxReceiveMessageSize(INT32_MAX);
  args.SetMaxSendMessageSize(INT32_MAX);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // A channel connects lazily; waiting here turns an unreachable address into a launch error
  // rather than a failure of the first call.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 5s)) {
    return fail("failed to connect to the plugin at " + target);
  }
  p->resource = pluginv2::Resource::NewStub(channel);
  p->diagnostics = pluginv2::Diagnostics::NewStub(channel);
  p->controller = plugin::GRPCController::NewStub(channel);

  // From here on the destructor of `proc` stops the plugin and joins the readers.
  auto proc = std::unique_ptr<pluginProcess>(new pluginProcess(std::move(p)));
  proc->pid_ = *pid;
  proc->hs_ = std::move(hs).value();
  proc->channel_ = channel;
  return proc;
}

std::string pluginProcess::stdoutAfterHandshake() const {
  absl::MutexLock l(&impl_->mu);
  if (impl_->handshakeEnd == std::string::npos) return "";
  // The + 1 skips the newline. If that was the last character, substr starts at the very end and
  // gives "".
  return impl_->outBuf.substr(impl_->handshakeEnd + 1);
}

std::string pluginProcess::stderrText() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->errText;
}

// Sets no deadline, so it blocks until the plugin finishes the stream or the connection fails.
base::result<resourceResult> pluginProcess::callResource(
    const pluginv2::CallResourceRequest& req) const {
  grpc::ClientContext ctx;
  auto reader = impl_->resource->CallResource(&ctx, req);
  resourceResult res;
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) {
    // Only the first message supplies the status and headers; later ones add to the body, so
    // chunks "ab" and "c" give "abc".
    if (res.messages++ == 0) {
      res.status = msg.code();
      for (const auto& [k, list] : msg.headers()) {
        res.headers[k].assign(list.values().begin(), list.values().end());
      }
    }
    res.body += msg.body();
  }
  grpc::Status st = reader->Finish();
  // A stream that breaks off midway is an error as a whole; the part of the body received so far
  // is dropped.
  if (!st.ok()) return base::newError(rpcError(st));
  return res;
}

base::result<pluginv2::CheckHealthResponse> pluginProcess::checkHealth(
    const pluginv2::CheckHealthRequest& req) const {
  grpc::ClientContext ctx;
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = impl_->diagnostics->CheckHealth(&ctx, req, &resp);
  if (!st.ok()) return base::newError(rpcError(st));
  return resp;
}

base::result<std::string> pluginProcess::collectMetrics() const {
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = impl_->diagnostics->CollectMetrics(&ctx, req, &resp);
  if (!st.ok()) return base::newError(rpcError(st));
  return resp.metrics().prometheus();
}

base::error pluginProcess::shutdown() const {
  grpc::ClientContext ctx;
  // Bounds the time a plugin that no longer answers can hold up stop().
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  plugin::Empty in, out;
  grpc::Status st = impl_->controller->Shutdown(&ctx, in, &out);
  if (!st.ok()) return base::newError(rpcError(st));
  return {};
}

// Call it only before the exit has been collected: afterwards the system may give the same pid to
// another process.
void pluginProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<exitStatus> pluginProcess::waitExit(std::chrono::milliseconds timeout) {
  std::optional<exitStatus> st = impl_->reap(timeout);
  // Joined only after an exit, since a running plugin would keep the readers waiting.
  if (st) impl_->joinReaders();  // the pipes are closed now: read them to the end
  return st;
}

// Goes from mild to hard: use an exit that has already happened, ask over gRPC, then kill. The
// limits are 2 s for the request, 2 s for the exit and 10 s after SIGKILL. A failed request is
// ignored, because the exit is what counts.
exitStatus pluginProcess::stop() {
  if (auto st = waitExit(0ms)) return *st;
  (void)shutdown();
  if (auto st = waitExit(2000ms)) return *st;
  ::kill(pid_, SIGKILL);
  // If even that wait runs out, the result reports the signal that was sent.
  return waitExit(10000ms).value_or(exitStatus{false, SIGKILL});
}

// Without a status in the result, the program did not start or ran past the timeout; after a
// failed spawn `err` holds the reason.
runResult runToExit(const std::string& binary, const envChanges& env,
                    std::chrono::milliseconds timeout) {
  runResult res;
  pipeFD out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return res;
  base::result<pid_t> pid = spawn(binary, env, out.fd[1], err.fd[1], out.fd[0], err.fd[0]);
  if (!pid.ok()) {
    res.err = pid.err().text();
    return res;
  }
  ::close(out.release(1));
  ::close(err.release(1));
  // Each pipe gets its own thread while the parent waits. A child that fills a pipe nobody reads
  // blocks in write and would never exit.
  auto drain = [](int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) into->append(buf, static_cast<size_t>(n));
    }
  };
  std::thread o(drain, out.fd[0], &res.out);
  std::thread e(drain, err.fd[0], &res.err);
  res.status = waitPid(*pid, timeout);
  // The status stays empty to mark the timeout. The child is still killed and waited for, so that
  // it leaves no zombie and its ends of the pipes close.
  if (!res.status) {
    ::kill(*pid, SIGKILL);
    waitPid(*pid, 10000ms);
  }
  // Both threads write into `res`, so they must have finished before it is returned.
  o.join();
  e.join();
  return res;
}

namespace {

// The object an element holds (empty when it holds none). Loops take it by value: iterating the
// value() of a temporary get_object() result would read a destroyed temporary.
simdjson::dom::object objectOf(simdjson::dom::element e) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return {};
  return o;
}

// Strings lose their quotes and escapes, other values keep their JSON form: "x" gives x, 5 gives 5
// and true gives true.
std::string jsonText(simdjson::dom::element v) {
  if (v.is_string()) return std::string(std::string_view(v.get_string().value()));
  return simdjson::minify(v);
}

}  // namespace

// Lays the given fields over `defaults`. Unknown keys are ignored, and so are `orgId`,
// `pluginVersion`, `lastUpdatedMS` and `secureJsonData` of the wrong type; only text that is not a
// JSON object fails.
base::result<hostSettings> parseHostSettings(const std::string& json, hostSettings defaults) {
  hostSettings s = std::move(defaults);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return base::newError("settings are not a JSON object");
  }
  for (auto [key, v] : objectOf(root)) {
    std::string_view k(key);
    if (k == "orgId" && v.is_int64()) s.orgID = v.get_int64().value();
    if (k == "pluginVersion" && v.is_string()) s.pluginVersion = jsonText(v);
    if (k == "lastUpdatedMS" && v.is_int64()) s.lastUpdatedMS = v.get_int64().value();
    if (k == "jsonData") s.jsonData = simdjson::minify(v);
    if (k == "secureJsonData" && v.is_object()) {
      // Adds to the default secrets and replaces those of the same name. An empty string is stored
      // here, whereas applySettingsUpdate() removes the key.
      for (auto [sk, sv] : objectOf(v)) s.secureJSONData[std::string(sk)] = jsonText(sv);
    }
    if (k == "user") {
      if (v.is_null()) {
        // An explicit null means a call without a user; leaving the field out keeps the default
        // one.
        s.userLogin.reset();
        continue;
      }
      if (!v.is_object()) continue;
      for (auto [uk, uv] : objectOf(v)) {
        std::string_view u(uk);
        if (u == "login") s.userLogin = jsonText(uv);
        if (u == "name") s.userName = jsonText(uv);
        if (u == "email") s.userEmail = jsonText(uv);
        if (u == "role") s.userRole = jsonText(uv);
      }
    }
  }
  return s;
}

pluginv2::PluginContext makePluginContext(const hostSettings& s) {
  pluginv2::PluginContext pc;
  pc.set_orgid(s.orgID);
  pc.set_pluginid(pluginID);
  pc.set_pluginversion(s.pluginVersion);
  pc.set_useragent("Grafana/11.0.0 (linux; amd64)");
  // Without a login no user message is set at all, and the name, email and role are not sent
  // either.
  if (s.userLogin) {
    pluginv2::User* u = pc.mutable_user();
    u->set_login(*s.userLogin);
    u->set_name(s.userName);
    u->set_email(s.userEmail);
    u->set_role(s.userRole);
  }
  auto* app = pc.mutable_appinstancesettings();
  app->set_jsondata(s.jsonData);
  app->mutable_decryptedsecurejsondata()->insert(s.secureJSONData.begin(), s.secureJSONData.end());
  app->set_lastupdatedms(s.lastUpdatedMS);
  pc.mutable_grafanaconfig()->insert(s.grafanaConfig.begin(), s.grafanaConfig.end());
  return pc;
}

pluginv2::CallResourceRequest resourceRequest(
    const hostSettings& s, const std::string& method, const std::string& path,
    const std::string& rawQuery, const std::map<std::string, std::vector<std::string>>& headers,
    const std::string& body) {
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = makePluginContext(s);
  req.set_path(path);
  req.set_method(method);
  // The path "v2/x" with the query "a=1" gives the url "v2/x?a=1"; without a query there is no
  // "?".
  req.set_url(rawQuery.empty() ? path : path + "?" + rawQuery);
  for (const auto& [k, values] : headers) {
    // Names that differ only before canonicalHeaderKey() end up in one list, with their values
    // appended in map order.
    auto& list = (*req.mutable_headers())[host::canonicalHeaderKey(k)];
    for (const auto& v : values) list.add_values(v);
  }
  req.set_body(body);
  return req;
}

// Turns {"@level":"warn","@message":"slow","@timestamp":"t","ms":12} into "WARN slow ms=12". A
// line that is not a JSON object comes back unchanged, so plain output such as a crash message is
// not lost.
std::string readableLogLine(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object fields;  // held here: iterating a temporary result's value dangles
  if (parser.parse(line).get(root) != simdjson::SUCCESS ||
      root.get_object().get(fields) != simdjson::SUCCESS) {
    return line;
  }
  std::string level = "INFO", message, rest;
  for (auto [key, v] : fields) {
    std::string_view k(key);
    if (k == "@level") {
      level = jsonText(v);
      // std::toupper is undefined for negative values, which a plain char may hold for non-ASCII
      // bytes.
      for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (k == "@message") {
      message = jsonText(v);
    } else if (k != "@timestamp") {
      rest += " " + std::string(k) + "=" + jsonText(v);
    }
  }
  return level + " " + message + rest;
}

}  // namespace devhost
