#include "host/curl_loop.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_cat.h>
#include <absl/strings/str_join.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace host {
namespace {

// "GET" -> "Get", like Go's url.Error operation.
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += base::toLowerASCII(method.substr(1));
  return op;
}

// "127.0.0.1:3000" or "[::1]:3000" of the address libcurl last tried.
std::string remoteAddress(exchange& ex) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(ex.easy.get(), CURLINFO_PRIMARY_PORT, &port);
  if (ip == nullptr || *ip == '\0' || port == 0) return ex.hostPort;
  if (std::strchr(ip, ':') != nullptr) return absl::StrCat("[", ip, "]:", port);
  return absl::StrCat(ip, ":", port);
}

// The system's text for an errno value, lower-cased at the start like Go's.
std::string errnoText(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty()) s[0] = absl::ascii_tolower(s[0]);
  return s;
}

std::string curlDetail(const exchange& ex, CURLcode code) {
  if (ex.errbuf[0] != '\0') return ex.errbuf;
  return curl_easy_strerror(code);
}

// The Go-like text of a failed transfer: what follows `Get "url": ` (or the whole text of a
// failure while reading the body), and the cause to keep in the chain.
std::pair<std::string, base::error> failureText(exchange& ex, CURLcode code) {
  long osErr = 0;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_OS_ERRNO, &osErr);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connectUS = 0;
      curl_easy_getinfo(ex.easy.get(), CURLINFO_CONNECT_TIME_T, &connectUS);
      bool dialLimit = connectUS == 0 && ex.connectTimeout.count() > 0 &&
                       (ex.timeout.count() == 0 || ex.connectTimeout < ex.timeout);
      if (dialLimit) {
        return {absl::StrCat("dial tcp ", remoteAddress(ex), ": i/o timeout"),
                base::deadlineExceededError()};
      }
      if (ex.gotHeaders) {
        return {
            "context deadline exceeded (Client.Timeout or context cancellation while reading "
            "body)",
            base::deadlineExceededError()};
      }
      return {"context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
              base::deadlineExceededError()};
    }
    case CURLE_COULDNT_CONNECT:
      if (ex.socketErrno != 0) {
        std::string t =
            absl::StrCat("dial tcp ", ex.socketAddress, ": socket: ", errnoText(ex.socketErrno));
        return {t, base::newError(t)};
      }
      if (osErr != 0) {
        std::string t =
            absl::StrCat("dial tcp ", remoteAddress(ex), ": connect: ", errnoText(osErr));
        return {t, base::newError(t)};
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST: {
      std::string t = absl::StrCat("dial tcp: lookup ", ex.host, ": no such host");
      return {t, base::newError(t)};
    }
    case CURLE_TOO_MANY_REDIRECTS: {
      std::string t = absl::StrCat("stopped after ", maxRedirects, " redirects");
      return {t, base::newError(t)};
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: {
      // Only a redirect reaches another scheme: the first URL was checked before sending. Go
      // names the request that failed, the redirect's target. A libcurl built without the
      // scheme cannot parse that target at all (URL_MALFORMAT) and leaves the effective URL as
      // it was; a relative Location keeps the scheme it is resolved against.
      const char* target = nullptr;
      curl_easy_getinfo(ex.easy.get(), CURLINFO_EFFECTIVE_URL, &target);
      std::string url = target != nullptr ? target : "";
      if (const size_t own = base::schemeEnd(ex.followedLocation);
          own != 0 && own != std::string_view::npos) {
        // As Go's URL prints it: the scheme in lower case.
        url = base::toLowerASCII(std::string_view(ex.followedLocation).substr(0, own)) +
              ex.followedLocation.substr(own);
      } else if (code == CURLE_URL_MALFORMAT) {
        break;
      }
      const size_t end = base::schemeEnd(url);
      const std::string scheme =
          end == std::string_view::npos ? "" : base::toLowerASCII(url.substr(0, end));
      if (scheme == "http" || scheme == "https") break;  // an HTTP/0.9 answer, say
      ex.redactedURL = base::redactURL(url);
      std::string t = absl::StrCat("unsupported protocol scheme ", base::goQuote(scheme));
      return {t, base::newError(t)};
    }
    case CURLE_GOT_NOTHING:
      return {"EOF", base::newError("EOF")};
    case CURLE_PARTIAL_FILE:
      if (ex.gotHeaders) return {"unexpected EOF", base::newError("unexpected EOF")};
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr != 0) {
        std::string t = absl::StrCat(code == CURLE_RECV_ERROR ? "read tcp " : "write tcp ",
                                     remoteAddress(ex), ": ", errnoText(osErr));
        return {t, base::newError(t)};
      }
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: {
      std::string t = absl::StrCat("tls: failed to verify certificate: ", curlDetail(ex, code));
      return {t, base::newError(t)};
    }
    case CURLE_SSL_CONNECT_ERROR: {
      std::string t = absl::StrCat("tls: handshake failure: ", curlDetail(ex, code));
      return {t, base::newError(t)};
    }
    default:
      break;
  }
  std::string t = curlDetail(ex, code);
  return {t, base::newError(t)};
}

// "ip:port" ("[ip]:port" for IPv6) of a socket address; empty for another family.
std::string endpointText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return absl::StrCat(buf, ":", ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return absl::StrCat("[", buf, "]:", ntohs(in6->sin6_port));
  }
  return "";
}

// The same for the textual address and port libcurl reports.
std::string endpointText(const char* ip, long port) {
  if (std::strchr(ip, ':') != nullptr) return absl::StrCat("[", ip, "]:", port);
  return absl::StrCat(ip, ":", port);
}

// A connection's two ends, as onPrereq sees them: "local peer".
std::string tupleOf(curl_socket_t s) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return "";
  }
  return absl::StrCat(endpointText(reinterpret_cast<sockaddr*>(&local)), " ",
                      endpointText(reinterpret_cast<sockaddr*>(&peer)));
}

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

// The most the sweeper waits between runs while connections wait to be closed: libcurl prunes
// its connection cache at most once a second.
constexpr std::chrono::milliseconds sweepEvery{1000};

}  // namespace

void exchange::finish(base::result<httpResponse> r) {
  if (!done) return;
  auto fn = std::move(done);
  fn(std::move(r));
}

base::error transportError(const exchange& ex, const std::string& detail, base::error cause) {
  std::string text = ex.gotHeaders ? detail
                                   : absl::StrCat(errorOp(ex.method), " ",
                                                  base::goQuote(ex.redactedURL), ": ", detail);
  return base::makeError<httpTransportError>(
      std::move(text), ex.gotHeaders, ex.gotHeaders ? ex.response.status : 0, std::move(cause));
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

  // The sweeper: a transfer on a fresh connection whose socket is refused, so it ends at once;
  // on its way libcurl closes the idle connections that are dead or too old.
  sweeper_.reset(curl_easy_init());
  if (sweeper_ == nullptr) return base::newError("no easy handle");
  CURL* h = sweeper_.get();
  curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:9/");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(
      h, CURLOPT_OPENSOCKETFUNCTION,
      +[](void*, curlsocktype, curl_sockaddr*) -> curl_socket_t { return CURL_SOCKET_BAD; });
  return {};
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
    bool stopping;
    {
      absl::MutexLock l(&mu_);
      cmds.swap(commands_);
      stopping = stopping_;
      if (newLimits_) {
        limits_ = *newLimits_;
        newLimits_.reset();
      }
    }
    for (command& c : cmds) {
      if (c.add) {
        begin(std::move(c.add));
      } else if (auto ex = c.cancel.lock()) {
        if (ex->inMulti || ex->resolving) {
          base::error err = ex->ctx.err();
          base::error failed = transportError(*ex, err.text(), err);
          if (ex->inMulti) {
            end(ex, std::move(failed));
          } else {
            failWaiting(ex, std::move(failed));
          }
        }
      }
    }
    if (stopping) break;
    int n = ::epoll_wait(epoll_, events, maxEvents, waitMS());
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      const uint32_t ready = events[i].events;
      if (fd == wake_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
        continue;
      }
      if (resolver_ && resolver_->owns(fd)) {
        resolver_->process(fd, (ready & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                           (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0);
        continue;
      }
      // An idle connection reads only when the server closed it (or broke the protocol).
      if (auto c = sockets_.find(fd); c != sockets_.end() && c->second.idle) {
        retire(fd);
        continue;
      }
      // An error or hang-up is handed on as readiness both ways: libcurl then reads or writes
      // and meets the socket's own error, as it would after a poll.
      int readiness = 0;
      if (ready & (EPOLLIN | EPOLLERR | EPOLLHUP)) readiness |= CURL_CSELECT_IN;
      if (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) readiness |= CURL_CSELECT_OUT;
      act(fd, readiness);
    }
    if (resolver_ && resolver_->busy()) resolver_->process(-1, false, false);
    expireLookups();
    pruneConnections();
    if (timerDue_ && std::chrono::steady_clock::now() >= *timerDue_) {
      timerDue_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    collect();
  }
  // Shutting down: fail whatever is still running or queued.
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
  if (sweeping_) curl_multi_remove_handle(multi_, sweeper_.get());
  while (!active_.empty()) {
    std::shared_ptr<exchange> ex = active_.begin()->second;
    end(ex, transportError(*ex, down.text(), down));
  }
  for (command& c : rest) {
    if (c.add) c.add->finish(transportError(*c.add, down.text(), down));
  }
  curl_multi_cleanup(multi_);  // may still report sockets it closes, so before epoll_ goes
  multi_ = nullptr;
  sweeper_.reset();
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
    if (msg->easy_handle == sweeper_.get()) {
      curl_multi_remove_handle(multi_, sweeper_.get());
      sweeping_ = false;
      continue;
    }
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<exchange> ex = it->second;
    CURLcode code = msg->data.result;
    noteIdle(*ex);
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
  release(*ex);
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
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &curlLoop::onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, static_cast<void*>(&ex));
  // A connection idle for longer is never used again, even before the loop retires it.
  const auto maxAge = std::chrono::ceil<std::chrono::seconds>(limits_.idleTimeout);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(maxAge.count()));
  if (ownLookups_) {
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &curlLoop::onResolverStart);
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, static_cast<void*>(&ex));
  }
}

curl_socket_t curlLoop::onOpenSocket(void* exp, curlsocktype, curl_sockaddr* address) {
  auto& ex = *static_cast<exchange*>(exp);
  curlLoop& loop = get();
  const std::string peer = endpointText(&address->addr);
  const int s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s < 0) {
    ex.socketErrno = errno;
    ex.socketAddress = peer;
    return CURL_SOCKET_BAD;
  }
  loop.sockets_[s] = connection{.peer = peer};
  return s;
}

int curlLoop::onCloseSocket(void* loopp, curl_socket_t s) {
  auto& loop = *static_cast<curlLoop*>(loopp);
  auto it = loop.sockets_.find(s);
  if (it != loop.sockets_.end()) {
    connection& c = it->second;
    loop.notIdle(s, c);
    if (c.retired) --loop.retired_;
    loop.sockets_.erase(it);
  }
  return ::close(s);
}

int curlLoop::onPrereq(void* exp, char* primaryIP, char* localIP, int primaryPort, int localPort) {
  // The connection is in use from here: no longer idle if it was. (A redirect sends again,
  // perhaps on another connection.)
  auto& ex = *static_cast<exchange*>(exp);
  curlLoop& loop = get();
  loop.release(ex);
  ex.connTuple =
      absl::StrCat(endpointText(localIP, localPort), " ", endpointText(primaryIP, primaryPort));
  ++loop.busy_[ex.connTuple];
  auto t = loop.idleByTuple_.find(ex.connTuple);
  if (t != loop.idleByTuple_.end()) {
    const curl_socket_t s = t->second;
    loop.notIdle(s, loop.sockets_[s]);
  }
  return CURL_PREREQFUNC_OK;
}

int curlLoop::onResolverStart(void*, void*, void* exp) {
  // libcurl looks a name up only when it has no address for it: a redirect to a new name (or
  // port). It is stopped here, and the loop looks the name up and starts the exchange again.
  auto& ex = *static_cast<exchange*>(exp);
  char* url = nullptr;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
  CURLU* u = curl_url();
  if (u == nullptr) return 0;
  char* host = nullptr;
  char* port = nullptr;
  int stop = 0;
  if (url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      nameResolver::needsLookup(host)) {
    ex.redirectName = host;
    ex.redirectPort = port;
    stop = 1;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return stop;
}

void curlLoop::release(exchange& ex) {
  if (ex.connTuple.empty()) return;
  auto b = busy_.find(ex.connTuple);
  if (b != busy_.end() && --b->second <= 0) busy_.erase(b);
  ex.connTuple.clear();
}

void curlLoop::noteIdle(exchange& ex) {
  release(ex);
  // A connection libcurl kept for reuse is still the transfer's last one after it is done, but
  // a transfer libcurl moved on in the same turn may have taken it up already. HTTP/2
  // connections, which transfers share, are left to libcurl.
  CURL* easy = ex.easy.get();
  curl_socket_t s = CURL_SOCKET_BAD;
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) {
    return;
  }
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  auto it = sockets_.find(s);
  if (it == sockets_.end() || it->second.idle || it->second.retired ||
      version >= CURL_HTTP_VERSION_2_0) {
    return;
  }
  connection& c = it->second;
  c.tuple = tupleOf(s);
  if (c.tuple.empty()) {
    retire(s);
    return;
  }
  if (busy_.count(c.tuple) != 0) {
    c.tuple.clear();
    return;
  }
  c.idle = true;
  c.idleSince = std::chrono::steady_clock::now();
  idle_[c.peer].push_back(s);
  idleByTuple_[c.tuple] = s;
  // Watched while idle, as Go's transport does, so that a connection the server closes is
  // retired at once rather than held until libcurl would try to reuse it.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = s;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &ev) != 0) ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s, &ev);
}

void curlLoop::notIdle(curl_socket_t s, connection& c) {
  if (!c.idle) return;
  std::deque<curl_socket_t>& q = idle_[c.peer];
  q.erase(std::find(q.begin(), q.end(), s));
  if (q.empty()) idle_.erase(c.peer);
  idleByTuple_.erase(c.tuple);
  c.idle = false;
  c.tuple.clear();
}

void curlLoop::retire(curl_socket_t s) {
  connection& c = sockets_[s];
  if (c.idle) {
    notIdle(s, c);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s, nullptr);  // it would read as closed until swept
  }
  if (c.retired) return;
  // The socket reads as closed from now on: libcurl takes it for dead and closes it when it
  // next looks (a sweep, or a transfer that would have reused it).
  ::shutdown(s, SHUT_RDWR);
  c.retired = true;
  ++retired_;
}

void curlLoop::pruneConnections() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<curl_socket_t> over;
  for (const auto& [peer, q] : idle_) {
    for (size_t i = 0; i < q.size(); ++i) {
      const bool aged = now - sockets_[q[i]].idleSince >= limits_.idleTimeout;
      if (aged || q.size() - i > limits_.maxIdlePerHost) {
        over.push_back(q[i]);
      } else {
        break;  // the rest has been idle for less time
      }
    }
  }
  for (curl_socket_t s : over) retire(s);
  if (retired_ == 0 || sweeping_ || now - lastSweep_ < sweepEvery) return;
  const auto maxAge = std::chrono::ceil<std::chrono::seconds>(limits_.idleTimeout);
  curl_easy_setopt(sweeper_.get(), CURLOPT_MAXAGE_CONN, static_cast<long>(maxAge.count()));
  if (curl_multi_add_handle(multi_, sweeper_.get()) == CURLM_OK) {
    sweeping_ = true;
    lastSweep_ = now;
  }
}

void curlLoop::finishUnstarted(exchange& ex, base::error err) {
  ex.ctxReg.reset();
  ex.easy.reset();
  ex.headers.reset();
  ex.resolveEntries.reset();
  ex.finish(std::move(err));
}

void curlLoop::end(const std::shared_ptr<exchange>& ex, base::result<httpResponse> r) {
  release(*ex);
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
