#include "host/internal/idle_connections.h"

#include <absl/strings/str_cat.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "host/curl_loop.h"
#include "host/internal/endpoint_text.h"

namespace host {
namespace {

// The most the sweeper waits between runs while connections wait to be closed: libcurl prunes
// its connection cache at most once a second.
constexpr std::chrono::milliseconds sweepEvery{1000};

}  // namespace

base::error idleConnections::init(CURLM* multi, int epoll) {
  multi_ = multi;
  epoll_ = epoll;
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

long idleConnections::maxAgeSeconds() const {
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limits_.idleTimeout).count());
}

curl_socket_t idleConnections::open(exchange& ex, const curl_sockaddr& address) {
  const std::string peer = endpointText(&address.addr);
  const int s = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (s < 0) {
    ex.socketErrno = errno;
    ex.socketAddress = peer;
    return CURL_SOCKET_BAD;
  }
  sockets_[s] = connection{.peer = peer};
  return s;
}

int idleConnections::close(curl_socket_t s) {
  auto it = sockets_.find(s);
  if (it != sockets_.end()) {
    connection& c = it->second;
    notIdle(s, c);
    if (c.retired) --retired_;
    sockets_.erase(it);
  }
  return ::close(s);
}

void idleConnections::sending(exchange& ex, const char* localIP, int localPort,
                              const char* primaryIP, int primaryPort) {
  // (A redirect sends again, perhaps on another connection.)
  release(ex);
  ex.connTuple =
      absl::StrCat(endpointText(localIP, localPort), " ", endpointText(primaryIP, primaryPort));
  ++busy_[ex.connTuple];
  auto t = idleByTuple_.find(ex.connTuple);
  if (t != idleByTuple_.end()) {
    const curl_socket_t s = t->second;
    notIdle(s, sockets_[s]);
  }
}

void idleConnections::release(exchange& ex) {
  if (ex.connTuple.empty()) return;
  auto b = busy_.find(ex.connTuple);
  if (b != busy_.end() && --b->second <= 0) busy_.erase(b);
  ex.connTuple.clear();
}

void idleConnections::noteIdle(exchange& ex) {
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
  c.tuple = connectionTuple(s);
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

bool idleConnections::retireIfIdle(curl_socket_t s) {
  auto c = sockets_.find(s);
  if (c == sockets_.end() || !c->second.idle) return false;
  retire(s);
  return true;
}

void idleConnections::notIdle(curl_socket_t s, connection& c) {
  if (!c.idle) return;
  std::deque<curl_socket_t>& q = idle_[c.peer];
  q.erase(std::find(q.begin(), q.end(), s));
  if (q.empty()) idle_.erase(c.peer);
  idleByTuple_.erase(c.tuple);
  c.idle = false;
  c.tuple.clear();
}

void idleConnections::retire(curl_socket_t s) {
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

void idleConnections::prune() {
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
  curl_easy_setopt(sweeper_.get(), CURLOPT_MAXAGE_CONN, maxAgeSeconds());
  if (curl_multi_add_handle(multi_, sweeper_.get()) == CURLM_OK) {
    sweeping_ = true;
    lastSweep_ = now;
  }
}

bool idleConnections::sweepEnded(CURL* easy) {
  if (easy != sweeper_.get()) return false;
  curl_multi_remove_handle(multi_, sweeper_.get());
  sweeping_ = false;
  return true;
}

void idleConnections::stopSweeping() {
  if (sweeping_) curl_multi_remove_handle(multi_, sweeper_.get());
}

}  // namespace host
