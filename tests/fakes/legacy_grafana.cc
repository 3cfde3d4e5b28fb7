#include "fakes/legacy_grafana.h"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace fakes {

struct legacyGrafana::impl {
  httplib::Server server;
  std::thread thread;
  mutable absl::Mutex mu;
  int status ABSL_GUARDED_BY(mu) = 200;
  std::string body ABSL_GUARDED_BY(mu) = "[]";
  std::vector<recordedRequest> requests ABSL_GUARDED_BY(mu);
};

legacyGrafana::legacyGrafana() : impl_(std::make_unique<impl>()) {
  impl* s = impl_.get();
  // One request per connection: a connection left open by a client's pool would otherwise hold
  // stop() until the keep-alive timeout.
  s->server.set_keep_alive_max_count(1);
  s->server.Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    recordedRequest rec;
    rec.method = req.method;
    const std::string& target = req.target;
    const size_t q = target.find('?');
    rec.path = target.substr(0, q);
    if (q != std::string::npos) rec.rawQuery = target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      rec.headers[host::canonicalHeaderKey(name)].push_back(value);
    }
    absl::MutexLock lock(&s->mu);
    s->requests.push_back(std::move(rec));
    res.status = s->status;
    res.set_content(s->body, "application/json");
  });
}

legacyGrafana::~legacyGrafana() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::error legacyGrafana::start() {
  if (!impl_->server.bind_to_port("127.0.0.1", 3000)) {
    return base::newError(
        "fake Grafana cannot listen on 127.0.0.1:3000: the port is taken (another test or a real "
        "Grafana is using it)");
  }
  impl_->thread = std::thread([s = impl_.get()] { s->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it (bounded) before handing out
  // the server; clients could connect earlier, the socket listens from bind_to_port on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::newError("fake Grafana on 127.0.0.1:3000 did not start serving");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

void legacyGrafana::respond(int status, std::string body) {
  absl::MutexLock lock(&impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

std::vector<recordedRequest> legacyGrafana::requests() const {
  absl::MutexLock lock(&impl_->mu);
  return impl_->requests;
}

}  // namespace fakes
