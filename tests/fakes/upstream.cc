#include "fakes/upstream.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <thread>

#include "absl/synchronization/mutex.h"

namespace fakes {

struct upstream::impl {
  size_t threads = 0;
  std::chrono::seconds keepIdle{0};
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards what the handler and the test share. `threads`, `keepIdle` and `port` stay outside it
  // because start() is done with them before it launches the serving thread.
  mutable absl::Mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers ABSL_GUARDED_BY(mu);
  // Held by shared_ptr so that the handler can copy the pointer under the lock and run the
  // function after releasing it, even if respond() drops the entry meanwhile.
  std::map<std::string, std::shared_ptr<const answerFn>> answerFns ABSL_GUARDED_BY(mu);
  std::chrono::milliseconds delay ABSL_GUARDED_BY(mu){0};
  bool keep ABSL_GUARDED_BY(mu) = true;
  std::vector<recordedRequest> requests ABSL_GUARDED_BY(mu);
  std::map<std::string, size_t> counts ABSL_GUARDED_BY(mu);  // by path
  size_t answering ABSL_GUARDED_BY(mu) = 0;                  // requests being answered now
  size_t mostAtOnce ABSL_GUARDED_BY(mu) = 0;
};

upstream::upstream(size_t threads) : impl_(std::make_unique<impl>()) { impl_->threads = threads; }

upstream::~upstream() {
  impl_->server.stop();
  // Not joinable when start() was never called or could not bind.
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::error upstream::start(int port) {
  impl* s = impl_.get();
  s->server.Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    recordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // The raw query is cut from the request target: "/api/search?type=x" leaves "type=x". Without
    // a "?" it stays empty.
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.rawQuery = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers[host::canonicalHeaderKey(k)].push_back(v);
    // Copied because `rec` may be moved into the record before the answer function needs the
    // query.
    const std::string rawQuery = rec.rawQuery;
    std::chrono::milliseconds wait;
    std::pair<int, std::string> answer{404, "not found"};
    std::shared_ptr<const answerFn> fn;
    {
      absl::MutexLock l(&s->mu);
      ++s->counts[rec.path];
      if (s->keep) s->requests.push_back(std::move(rec));
      wait = s->delay;
      if (auto it = s->answers.find(req.path); it != s->answers.end()) answer = it->second;
      if (auto it = s->answerFns.find(req.path); it != s->answerFns.end()) fn = it->second;
      // The new request is counted before the comparison: with two already being answered, the
      // third makes both numbers 3.
      s->mostAtOnce = std::max(s->mostAtOnce, ++s->answering);
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    if (fn) answer = (*fn)(rawQuery);
    {
      absl::MutexLock l(&s->mu);
      --s->answering;
    }
    res.status = answer.first;
    res.set_content(answer.second, "application/json");
  });
  // One request per connection, so stopping never waits on an idle kept-alive connection; enough
  // threads that delayed answers to parallel requests do not queue behind each other.
  if (s->keepIdle.count() > 0) {
    s->server.set_keep_alive_max_count(1000);
    s->server.set_keep_alive_timeout(s->keepIdle.count());
  } else {
    s->server.set_keep_alive_max_count(1);
  }
  s->server.new_task_queue = [n = s->threads] { return new httplib::ThreadPool(n); };
  // The library listens with a short accept queue; a burst of parallel connections would then
  // wait for SYN retransmits. Keep the listening socket to deepen its queue after binding.
  int listenFD = -1;
  // Called while binding, below, so the reference to the local `listenFD` is used only while
  // start() runs.
  s->server.set_socket_options([&listenFD](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFD = sock;
  });
  if (port == 0) {
    s->port = s->server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) return base::newError("fake upstream: cannot bind 127.0.0.1");
  } else {
    if (!s->server.bind_to_port("127.0.0.1", port)) {
      return base::newError("fake upstream: cannot listen on 127.0.0.1:" + std::to_string(port) +
                            ": the port is taken");
    }
    s->port = port;
  }
  // Calling listen() again on a listening socket only changes its queue length.
  if (listenFD >= 0) ::listen(listenFD, 1024);
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a fake dropped right after start() would
  // wait forever in the destructor: return only once it runs.
  for (int i = 0; i < 10000 && !s->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s->server.is_running()) return base::newError("fake upstream: server did not start");
  return {};
}

int upstream::port() const { return impl_->port; }

std::string upstream::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

void upstream::respond(const std::string& path, int status, std::string body) {
  absl::MutexLock l(&impl_->mu);
  impl_->answers[path] = {status, std::move(body)};
  // The handler prefers a function to a canned answer, so an old function has to go for this
  // answer to be seen.
  impl_->answerFns.erase(path);
}

void upstream::respondBy(const std::string& path, answerFn fn) {
  absl::MutexLock l(&impl_->mu);
  impl_->answerFns[path] = std::make_shared<const answerFn>(std::move(fn));
  impl_->answers.erase(path);
}

void upstream::keepAlive(std::chrono::seconds idle) { impl_->keepIdle = idle; }

void upstream::delay(std::chrono::milliseconds d) {
  absl::MutexLock l(&impl_->mu);
  impl_->delay = d;
}

std::vector<recordedRequest> upstream::requests() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->requests;
}

void upstream::keepRequests(bool on) {
  absl::MutexLock l(&impl_->mu);
  impl_->keep = on;
}

size_t upstream::count(const std::string& path) const {
  absl::MutexLock l(&impl_->mu);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

size_t upstream::mostAtOnce() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->mostAtOnce;
}

}  // namespace fakes
