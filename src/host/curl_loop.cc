#include "host/curl_loop.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_cat.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace

void exchange::finish(base::result<httpResponse> r) {
  if (done) {
    auto fn = std::move(done);
    fn(std::move(r));
    return;
  }
  absl::MutexLock l(&mu_);
  outcome_.emplace(std::move(r));
}

base::result<httpResponse> exchange::wait() {
  absl::MutexLock l(&mu_);
  mu_.Await(absl::Condition(
      +[](std::optional<base::result<httpResponse>>* o) { return o->has_value(); }, &outcome_));
  if (taken_) return base::newError("http: response already taken");
  taken_ = true;
  return std::move(*outcome_);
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
  return {};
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
    }
    for (command& c : cmds) {
      if (c.add) {
        begin(std::move(c.add));
      } else if (auto ex = c.cancel.lock()) {
        if (ex->inMulti) {
          base::error err = ex->ctx.err();
          end(ex, transportError(*ex, err.text(), err));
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
      // An error or hang-up is handed on as readiness both ways: libcurl then reads or writes
      // and meets the socket's own error, as it would after a poll.
      int readiness = 0;
      if (ready & (EPOLLIN | EPOLLERR | EPOLLHUP)) readiness |= CURL_CSELECT_IN;
      if (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) readiness |= CURL_CSELECT_OUT;
      act(fd, readiness);
    }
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
  while (!active_.empty()) {
    std::shared_ptr<exchange> ex = active_.begin()->second;
    end(ex, transportError(*ex, down.text(), down));
  }
  for (command& c : rest) {
    if (c.add) c.add->finish(transportError(*c.add, down.text(), down));
  }
  curl_multi_cleanup(multi_);  // may still report sockets it closes, so before epoll_ goes
  multi_ = nullptr;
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
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<exchange> ex = it->second;
    CURLcode code = msg->data.result;
    if (code == CURLE_OK || ex->endedAfterHeaders) {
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
  if (!timerDue_) return idleMS;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*timerDue_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long>(left.count(), 0, idleMS));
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
  CURLMcode rc = curl_multi_add_handle(multi_, ex->easy.get());
  if (rc != CURLM_OK) {
    base::error cause = base::newError(curl_multi_strerror(rc));
    finishUnstarted(*ex, transportError(*ex, cause.text(), cause));
    return;
  }
  ex->inMulti = true;
  active_.emplace(ex->easy.get(), std::move(ex));
}

void curlLoop::finishUnstarted(exchange& ex, base::error err) {
  ex.ctxReg.reset();
  ex.easy.reset();
  ex.finish(std::move(err));
}

void curlLoop::end(const std::shared_ptr<exchange>& ex, base::result<httpResponse> r) {
  curl_multi_remove_handle(multi_, ex->easy.get());
  active_.erase(ex->easy.get());
  ex->inMulti = false;
  ex->ctxReg.reset();
  ex->easy.reset();
  ex->headers.reset();
  ex->finish(std::move(r));
}

}  // namespace host
