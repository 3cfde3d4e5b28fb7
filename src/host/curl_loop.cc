#include "host/curl_loop.h"

#include <absl/strings/str_cat.h>
#include <absl/strings/str_join.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "host/internal/curl_errors.h"

namespace host {
namespace {

// Whether libcurl may send requests through a proxy named in the environment (it reads
// http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY and all_proxy). The proxy then looks the
// names up, not us.
bool proxyFromEnvironment() {
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* value = std::getenv(v);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The port of "host:port".
std::string portOf(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  return colon == std::string::npos ? "" : hostPort.substr(colon + 1);
}

}  // namespace

void exchange::finish(base::result<httpResponse> r) {
  if (!done) return;
  auto fn = std::move(done);
  fn(std::move(r));
}

curlLoop& curlLoop::get() {
  static curlLoop* loop = new curlLoop();
  // Destroyed before libcurl's and OpenSSL's exit handlers run, as it is made after them.
  static struct stopAtExit {
    ~stopAtExit() { loop->stop(); }
  } stopper;
  return *loop;
}

void curlLoop::submit(std::shared_ptr<exchange> ex) {
  {
    absl::MutexLock l(&mu_);
    if (!closed_) {
      commands_.push_back({std::move(ex), {}});
      // Under the lock, so that the loop cannot close the eventfd meanwhile.
      wake();
      return;
    }
  }
  base::error down = base::newError("http client is shut down");
  ex->finish(transportError(*ex, down.text(), down));
}

void curlLoop::cancel(std::weak_ptr<exchange> ex) {
  absl::MutexLock l(&mu_);
  if (closed_) return;
  commands_.push_back({nullptr, std::move(ex)});
  wake();
}

void curlLoop::setIdleLimits(idleLimits limits) {
  absl::MutexLock l(&mu_);
  newLimits_ = limits;
}

void curlLoop::wake() {
  // Adds to the eventfd's counter; never blocks short of 2^64 - 2 wake-ups in one wait.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

curlLoop::curlLoop() {
  if (base::error err = init()) {
    initErr_ = base::newError(absl::StrCat("failed to initialise libcurl: ", err.text()));
    absl::MutexLock l(&mu_);
    closed_ = true;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

base::error curlLoop::init() {
  CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return base::newError(curl_easy_strerror(rc));
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return base::newError("no multi handle");
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return base::newError(absl::StrCat("epoll: ", errnoText(errno)));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return base::newError(absl::StrCat("eventfd: ", errnoText(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    return base::newError(absl::StrCat("epoll: ", errnoText(errno)));
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &curlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &curlLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

  // Without c-ares, libcurl looks names up itself, as it always did.
  auto resolver = nameResolver::create([this](int fd, bool readable, bool writable) {
    watchResolverSocket(fd, readable, writable);
  });
  if (resolver.ok()) resolver_ = std::move(resolver).value();
  ownLookups_ = resolver_ != nullptr && !proxyFromEnvironment();

  return connections_.init(multi_, epoll_);
}

void curlLoop::watchResolverSocket(int fd, bool readable, bool writable) {
  if (!readable && !writable) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  epoll_event ev{};
  if (readable) ev.events |= EPOLLIN;
  if (writable) ev.events |= EPOLLOUT;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void curlLoop::stop() {
  {
    absl::MutexLock l(&mu_);
    if (stopping_ || closed_) return;
    stopping_ = true;
    wake();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // exit() called from a completion callback
    } else {
      thread_.join();
    }
  }
}

void curlLoop::run() {
  // Named apart from the thread that happened to start it, for whoever reads the thread list.
  ::pthread_setname_np(::pthread_self(), "lumeno-curl");
  constexpr int maxEvents = 64;
  epoll_event events[maxEvents];
  for (;;) {
    std::vector<command> cmds;
    const bool stopping = takeCommands(cmds);
    for (command& c : cmds) perform(c);
    if (stopping) break;
    int n = ::epoll_wait(epoll_, events, maxEvents, waitMS());
    for (int i = 0; i < n; ++i) dispatch(events[i].data.fd, events[i].events);
    if (resolver_ && resolver_->busy()) resolver_->process(-1, false, false);
    expireLookups();
    connections_.prune();
    if (timerDue_ && std::chrono::steady_clock::now() >= *timerDue_) {
      timerDue_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    collect();
  }
  shutDown();
}

bool curlLoop::takeCommands(std::vector<command>& cmds) {
  absl::MutexLock l(&mu_);
  cmds.swap(commands_);
  if (newLimits_) {
    connections_.setLimits(*newLimits_);
    newLimits_.reset();
  }
  return stopping_;
}

void curlLoop::perform(command& c) {
  if (c.add) {
    begin(std::move(c.add));
    return;
  }
  std::shared_ptr<exchange> ex = c.cancel.lock();
  if (!ex || !(ex->inMulti || ex->resolving)) return;
  base::error err = ex->ctx.err();
  base::error failed = transportError(*ex, err.text(), err);
  if (ex->inMulti) {
    end(ex, std::move(failed));
  } else {
    failWaiting(ex, std::move(failed));
  }
}

void curlLoop::dispatch(int fd, uint32_t ready) {
  if (fd == wake_) {
    uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
    return;
  }
  if (resolver_ && resolver_->owns(fd)) {
    resolver_->process(fd, (ready & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                       (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0);
    return;
  }
  // An idle connection reads only when the server closed it (or broke the protocol).
  if (connections_.retireIfIdle(fd)) return;
  // An error or hang-up is handed on as readiness both ways: libcurl then reads or writes and
  // meets the socket's own error, as it would after a poll.
  int readiness = 0;
  if (ready & (EPOLLIN | EPOLLERR | EPOLLHUP)) readiness |= CURL_CSELECT_IN;
  if (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) readiness |= CURL_CSELECT_OUT;
  act(fd, readiness);
}

void curlLoop::shutDown() {
  std::vector<command> rest;
  {
    absl::MutexLock l(&mu_);
    closed_ = true;
    rest.swap(commands_);
  }
  base::error down = base::newError("http client is shut down");
  while (!resolving_.empty()) {
    std::shared_ptr<exchange> ex = resolving_.begin()->second;
    failWaiting(ex, transportError(*ex, down.text(), down));
  }
  resolver_.reset();
  connections_.stopSweeping();
  while (!active_.empty()) {
    std::shared_ptr<exchange> ex = active_.begin()->second;
    end(ex, transportError(*ex, down.text(), down));
  }
  for (command& c : rest) {
    if (c.add) c.add->finish(transportError(*c.add, down.text(), down));
  }
  curl_multi_cleanup(multi_);  // may still report sockets it closes, so before epoll_ goes
  multi_ = nullptr;
  connections_.freeSweeper();
  ::close(epoll_);
  ::close(wake_);
}

void curlLoop::act(curl_socket_t s, int readiness) {
  int running = 0;
  curl_multi_socket_action(multi_, s, readiness, &running);
}

void curlLoop::collect() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    if (connections_.sweepEnded(msg->easy_handle)) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<exchange> ex = it->second;
    CURLcode code = msg->data.result;
    connections_.noteIdle(*ex);
    if (code != CURLE_OK && !ex->redirectName.empty() && !ex->gotHeaders) {
      restartForRedirect(ex);
    } else if (code == CURLE_OK || ex->endedAfterHeaders) {
      if (!ex->gotHeaders) {
        // libcurl ended on an answer that the header step took for one it would not stop at:
        // that answer is the response all the same, without its body.
        ex->response.status = ex->blockStatus;
        ex->response.headers = std::move(ex->blockHeaders);
      }
      if (ex->timeout.count() > 0) ex->response.deadline = ex->started + ex->timeout;
      end(ex, std::move(ex->response));
    } else if (ex->cutOff) {
      base::error cause = ex->cutOff;
      end(ex, transportError(*ex, cause.text(), cause));
    } else {
      auto [detail, cause] = failureText(*ex, code);
      end(ex, transportError(*ex, detail, std::move(cause)));
    }
  }
}

int curlLoop::onSocket(CURL*, curl_socket_t s, int what, void* loop, void*) {
  const int ep = static_cast<curlLoop*>(loop)->epoll_;
  if (what == CURL_POLL_REMOVE) {
    // Fails harmlessly when libcurl closed the socket first: closing took it out of the set.
    ::epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  ev.data.fd = s;
  // A socket libcurl reports again is changed in place; a new one (or one that was closed and
  // whose number came back) is added.
  if (::epoll_ctl(ep, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
  if (errno == ENOENT && ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) == 0) return 0;
  return -1;  // libcurl fails the transfers on this socket
}

int curlLoop::onTimer(CURLM*, long timeoutMS, void* loop) {
  auto& self = *static_cast<curlLoop*>(loop);
  if (timeoutMS < 0) {
    self.timerDue_.reset();
  } else {
    self.timerDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
  }
  return 0;
}

int curlLoop::waitMS() const {
  // Without a timeout of libcurl's, the loop still looks round once a second.
  constexpr long idleMS = 1000;
  const auto now = std::chrono::steady_clock::now();
  long ms = idleMS;
  if (timerDue_) {
    ms = std::min<long>(ms, std::chrono::ceil<std::chrono::milliseconds>(*timerDue_ - now).count());
  }
  if (!lookupDeadlines_.empty()) {
    auto first = lookupDeadlines_.begin()->first;
    ms = std::min<long>(ms, std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
  }
  if (resolver_) {
    const int r = resolver_->timeoutMS();
    if (r >= 0) ms = std::min<long>(ms, r);
  }
  return static_cast<int>(std::clamp<long>(ms, 0, idleMS));
}

void curlLoop::begin(std::shared_ptr<exchange> ex) {
  if (ex->early) {
    finishUnstarted(*ex, ex->early);
    return;
  }
  if (ex->ctx.done()) {
    base::error err = ex->ctx.err();
    finishUnstarted(*ex, transportError(*ex, err.text(), err));
    return;
  }
  setLoopOptions(*ex);
  if (ownLookups_ && nameResolver::needsLookup(ex->host)) {
    ex->names.emplace_back(ex->host, portOf(ex->hostPort));
  }
  resolveThenStart(std::move(ex));
}

void curlLoop::resolveThenStart(std::shared_ptr<exchange> ex) {
  for (const auto& [name, port] : ex->names) {
    if (ex->addresses.count(name) != 0) continue;
    if (const std::vector<std::string>* known = resolver_->cached(name)) {
      ex->addresses[name] = *known;
      continue;
    }
    if (!ex->resolving) {
      // The same limits as the transfer's: the overall one, and the one on connecting.
      auto limit = std::chrono::steady_clock::time_point::max();
      if (ex->timeout.count() > 0) limit = ex->started + ex->timeout;
      if (ex->connectTimeout.count() > 0) {
        limit = std::min(limit, ex->started + ex->connectTimeout);
      }
      ex->resolving = true;
      ex->lookupDeadline = limit;
      resolving_.emplace(ex.get(), ex);
      if (limit != std::chrono::steady_clock::time_point::max()) {
        lookupDeadlines_.emplace(limit, ex.get());
      }
    }
    std::weak_ptr<exchange> weak = ex;
    resolver_->lookup(name, [this, weak, n = name](base::result<std::vector<std::string>> got) {
      lookedUp(weak, n, std::move(got));
    });
    return;
  }
  if (ex->resolving) {
    ex->resolving = false;
    resolving_.erase(ex.get());
    lookupDeadlines_.erase({ex->lookupDeadline, ex.get()});
  }
  start(std::move(ex));
}

void curlLoop::lookedUp(const std::weak_ptr<exchange>& weak, const std::string& name,
                        base::result<std::vector<std::string>> got) {
  std::shared_ptr<exchange> ex = weak.lock();
  if (!ex || !ex->resolving) return;  // it left while waiting
  if (!got.ok()) {
    // The text libcurl's own look-ups gave, whatever c-ares says.
    ex->host = name;
    auto [detail, cause] = failureText(*ex, CURLE_COULDNT_RESOLVE_HOST);
    failWaiting(ex, transportError(*ex, detail, std::move(cause)));
    return;
  }
  ex->addresses[name] = std::move(got).value();
  resolveThenStart(std::move(ex));
}

void curlLoop::failWaiting(const std::shared_ptr<exchange>& ex, base::error err) {
  ex->resolving = false;
  lookupDeadlines_.erase({ex->lookupDeadline, ex.get()});
  resolving_.erase(ex.get());
  finishUnstarted(*ex, std::move(err));
}

void curlLoop::expireLookups() {
  const auto now = std::chrono::steady_clock::now();
  while (!lookupDeadlines_.empty() && lookupDeadlines_.begin()->first <= now) {
    auto it = resolving_.find(lookupDeadlines_.begin()->second);
    lookupDeadlines_.erase(lookupDeadlines_.begin());
    if (it == resolving_.end()) continue;
    std::shared_ptr<exchange> ex = it->second;
    auto [detail, cause] = failureText(*ex, CURLE_OPERATION_TIMEDOUT);
    failWaiting(ex, transportError(*ex, detail, std::move(cause)));
  }
}

void curlLoop::start(std::shared_ptr<exchange> ex) {
  CURL* h = ex->easy.get();
  auto failStart = [&](const base::error& cause) {
    finishUnstarted(*ex, transportError(*ex, cause.text(), cause));
  };
  if (!ex->addresses.empty()) {
    curl_slist* list = nullptr;
    for (const auto& [name, port] : ex->names) {
      auto a = ex->addresses.find(name);
      if (a == ex->addresses.end()) continue;
      // "+": kept in libcurl's cache like an answer of its own, not for good.
      std::string entry = absl::StrCat("+", name, ":", port, ":", absl::StrJoin(a->second, ","));
      curl_slist* next = curl_slist_append(list, entry.c_str());
      if (next == nullptr) {
        curl_slist_free_all(list);
        return failStart(base::newError("out of memory"));
      }
      list = next;
    }
    ex->resolveEntries.reset(list);
    curl_easy_setopt(h, CURLOPT_RESOLVE, list);
  }
  // The limits count from the exchange's start, not from the moment libcurl takes it up (after
  // a look-up, or again after a redirect).
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - ex->started);
  for (auto [limit, option] : {std::pair{ex->timeout, CURLOPT_TIMEOUT_MS},
                               std::pair{ex->connectTimeout, CURLOPT_CONNECTTIMEOUT_MS}}) {
    if (limit.count() == 0) continue;
    if (spent >= limit) {
      auto [detail, cause] = failureText(*ex, CURLE_OPERATION_TIMEDOUT);
      finishUnstarted(*ex, transportError(*ex, detail, std::move(cause)));
      return;
    }
    curl_easy_setopt(h, option, static_cast<long>((limit - spent).count()));
  }
  CURLMcode rc = curl_multi_add_handle(multi_, h);
  if (rc != CURLM_OK) return failStart(base::newError(curl_multi_strerror(rc)));
  ex->inMulti = true;
  active_.emplace(h, std::move(ex));
}

void curlLoop::restartForRedirect(const std::shared_ptr<exchange>& ex) {
  connections_.release(*ex);
  curl_multi_remove_handle(multi_, ex->easy.get());
  active_.erase(ex->easy.get());
  ex->inMulti = false;
  std::string name = std::exchange(ex->redirectName, {});
  std::string port = std::exchange(ex->redirectPort, {});
  if (++ex->restarts > maxRedirects) {
    ex->host = name;
    auto [detail, cause] = failureText(*ex, CURLE_COULDNT_RESOLVE_HOST);
    finishUnstarted(*ex, transportError(*ex, detail, std::move(cause)));
    return;
  }
  ex->errbuf[0] = '\0';
  std::pair<std::string, std::string> target{name, port};
  if (std::find(ex->names.begin(), ex->names.end(), target) == ex->names.end()) {
    ex->names.push_back(std::move(target));
  }
  // A name asked for again is looked up afresh.
  ex->addresses.erase(name);
  resolveThenStart(ex);
}

void curlLoop::setLoopOptions(exchange& ex) {
  CURL* h = ex.easy.get();
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &curlLoop::onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&ex));
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &curlLoop::onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&connections_));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &curlLoop::onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, static_cast<void*>(&ex));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, connections_.maxAgeSeconds());
  if (ownLookups_) {
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &curlLoop::onResolverStart);
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, static_cast<void*>(&ex));
  }
}

curl_socket_t curlLoop::onOpenSocket(void* ex, curlsocktype, curl_sockaddr* address) {
  return get().connections_.open(*static_cast<exchange*>(ex), *address);
}

int curlLoop::onCloseSocket(void* connections, curl_socket_t s) {
  return static_cast<idleConnections*>(connections)->close(s);
}

int curlLoop::onPrereq(void* ex, char* primaryIP, char* localIP, int primaryPort, int localPort) {
  get().connections_.sending(*static_cast<exchange*>(ex), localIP, localPort, primaryIP,
                             primaryPort);
  return CURL_PREREQFUNC_OK;
}

int curlLoop::onResolverStart(void*, void*, void* exp) {
  // libcurl looks a name up only when it has no address for it: a redirect to a new name (or
  // port). It is stopped here, and the loop looks the name up and starts the exchange again.
  auto& ex = *static_cast<exchange*>(exp);
  char* url = nullptr;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
  urlHandle u(curl_url());
  if (u == nullptr) return 0;
  char* host = nullptr;
  char* port = nullptr;
  int stop = 0;
  if (url != nullptr && curl_url_set(u.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      nameResolver::needsLookup(host)) {
    ex.redirectName = host;
    ex.redirectPort = port;
    stop = 1;
  }
  curl_free(host);
  curl_free(port);
  return stop;
}

void curlLoop::finishUnstarted(exchange& ex, base::error err) {
  ex.ctxReg.reset();
  ex.easy.reset();
  ex.headers.reset();
  ex.resolveEntries.reset();
  ex.finish(std::move(err));
}

void curlLoop::end(const std::shared_ptr<exchange>& ex, base::result<httpResponse> r) {
  connections_.release(*ex);
  curl_multi_remove_handle(multi_, ex->easy.get());
  active_.erase(ex->easy.get());
  ex->inMulti = false;
  ex->ctxReg.reset();
  ex->easy.reset();
  ex->headers.reset();
  ex->resolveEntries.reset();
  ex->finish(std::move(r));
}

}  // namespace host
