/*
 * Serves scripted bytes over TCP exactly as given, with no HTTP library to correct them. serve()
 * accepts connections and passes each to answer(), which reads the request head, looks up its path
 * and writes the stored bytes. One thread handles the connections in turn, so a client slow to
 * send its head delays the next. respond() may change answers while it runs, under `mu`.
 */
#include "fakes/raw_upstream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "support.h"

namespace fakes {
namespace {

// The request head from `fd`, read until its blank line; "" when it does not come within 5 s.
std::string readHead(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s limit applies to each wait, so it starts again after every piece received.
    if (::poll(&p, 1, 5000) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

// The path of "GET /path?query HTTP/1.1".
std::string pathOf(const std::string& head) {
  const size_t start = head.find(' ');
  if (start == std::string::npos) return "";
  // For "GET /query?db=x HTTP/1.1", start is 3 and end is 10, which gives the six characters
  // "/query".
  const size_t end = head.find_first_of(" ?", start + 1);
  return head.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a client that has
    // gone an error here instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

struct rawUpstream::impl {
  testsupport::loopbackListener listener;
  int stop = -1;  // an eventfd, written to stop the thread
  std::thread thread;
  std::vector<int> held;  // server thread only

  mutable absl::Mutex mu;
  std::map<std::string, std::pair<std::string, bool>> answers ABSL_GUARDED_BY(mu);
  std::vector<std::string> paths ABSL_GUARDED_BY(mu);

  void serve() {
    for (;;) {
      pollfd p[2] = {{listener.fd, POLLIN, 0}, {stop, POLLIN, 0}};
      // The wait has no timeout; a write to the `stop` eventfd is what wakes it for shutdown.
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      const int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      answer(conn);
    }
  }

  void answer(int conn) {
    const std::string path = pathOf(readHead(conn));
    std::pair<std::string, bool> a{
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false};
    {
      absl::MutexLock l(&mu);
      // Paths without an answer are recorded too, and a head that could not be read counts as "".
      paths.push_back(path);
      // The answer is copied so that the lock is not held during the write to the client.
      if (auto it = answers.find(path); it != answers.end()) a = it->second;
    }
    writeAll(conn, a.first);
    if (a.second) {
      // Neither shut down nor closed, so the client sees no end of stream until the destructor
      // runs.
      held.push_back(conn);
    } else {
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
    }
  }
};

rawUpstream::rawUpstream() : impl_(std::make_unique<impl>()) {}

rawUpstream::~rawUpstream() {
  if (impl_->thread.joinable()) {
    // An eventfd takes writes of eight bytes, hence the uint64_t.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->stop, &one, sizeof one);
    impl_->thread.join();
  }
  // `held` belongs to the server thread, so it is read only after the join.
  for (int fd : impl_->held) ::close(fd);
  if (impl_->listener.fd >= 0) ::close(impl_->listener.fd);
  if (impl_->stop >= 0) ::close(impl_->stop);
}

base::error rawUpstream::start() {
  impl_->listener = testsupport::listenOnLoopback(64);
  if (impl_->listener.fd < 0) return base::newError("raw upstream: cannot listen on 127.0.0.1");
  impl_->stop = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->stop < 0) return base::newError("raw upstream: no eventfd");
  // Started last, because serve() polls both descriptors without a lock.
  impl_->thread = std::thread([s = impl_.get()] { s->serve(); });
  return {};
}

int rawUpstream::port() const { return impl_->listener.port; }

std::string rawUpstream::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

void rawUpstream::respond(const std::string& path, std::string raw, bool hold) {
  absl::MutexLock l(&impl_->mu);
  // Replaces any earlier answer for the path, which is matched without its query string.
  impl_->answers[path] = {std::move(raw), hold};
}

std::vector<std::string> rawUpstream::paths() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->paths;
}

}  // namespace fakes
