/*
 * Answers DNS queries over UDP from a table of names, on one background thread. start() binds the
 * socket and launches serve(), which hands each datagram to answer() and sends back the bytes it
 * returns; an empty result means no reply. The table and the counters are shared between that
 * thread and the callers, so both sides lock `mu`. `silent`, `fd` and `port` are set before the
 * thread starts and need no lock.
 */
#include "fakes/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/text.h"

namespace fakes {

struct dnsServer::impl {
  bool silent = false;
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  mutable absl::Mutex mu;
  std::map<std::string, in_addr> names ABSL_GUARDED_BY(mu);
  std::size_t total ABSL_GUARDED_BY(mu) = 0;
  std::map<std::string, std::size_t> byName ABSL_GUARDED_BY(mu);

  void serve();
  // The answer to one query, or nothing for a datagram that is not one.
  std::vector<unsigned char> answer(const unsigned char* q, size_t n);
};

namespace {

// The question's name (lower case) and where the question's type starts; 0 when unreadable.
size_t readName(const unsigned char* q, size_t n, std::string& name) {
  // Labels follow the 12-byte header, each a length byte and its text, ended by a zero byte. For
  // web.test, i goes 12, 16, 21 and the type starts at 22.
  size_t i = 12;
  while (i < n && q[i] != 0) {
    const size_t len = q[i];
    // The two top bits of a length mark a compression pointer, which is refused; a label must also
    // end inside the datagram.
    if ((len & 0xc0) != 0 || i + 1 + len > n) return 0;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + i + 1), len);
    i += 1 + len;
  }
  // The zero byte, two bytes of type and two of class must fit, since answer() reads and copies up
  // to typeAt + 4.
  if (i + 5 > n) return 0;
  name = base::toLowerASCII(name);
  return i + 1;
}

}  // namespace

std::vector<unsigned char> dnsServer::impl::answer(const unsigned char* q, size_t n) {
  std::string name;
  const size_t typeAt = readName(q, n, name);
  if (typeAt == 0) return {};
  const int qtype = (q[typeAt] << 8) | q[typeAt + 1];
  std::optional<in_addr> addr;
  bool known = false;
  {
    absl::MutexLock l(&mu);
    // Counted before the silent check, so a server that never replies still reports its queries.
    ++total;
    ++byName[name];
    if (silent) return {};
    auto it = names.find(name);
    known = it != names.end();
    // A known name asked for another type keeps `addr` empty: the reply is then a success with
    // zero answers, not NXDOMAIN.
    if (known && qtype == 1) addr = it->second;
  }
  // Header: the query's id, a response with recursion available, NXDOMAIN for unknown names.
  std::vector<unsigned char> out(q, q + typeAt + 4);
  out[2] = 0x81;
  out[3] = known ? 0x80 : 0x83;
  out[6] = 0;
  out[7] = addr ? 1 : 0;
  // The copy ends after the question, so any further records of the query are dropped and their
  // counts must be zero.
  for (int i = 8; i < 12; ++i) out[i] = 0;
  if (addr) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&*addr);
    // A pointer to the question's name, type A, class IN, TTL 60, four bytes of address.
    const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]};
    out.insert(out.end(), rr, rr + sizeof rr);
  }
  return out;
}

void dnsServer::impl::serve() {
  unsigned char buf[1500];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the loop to see `stop`.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) continue;
    std::vector<unsigned char> reply = answer(buf, static_cast<size_t>(n));
    if (reply.empty()) continue;
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

dnsServer::dnsServer(bool silent) : impl_(std::make_unique<impl>()) { impl_->silent = silent; }

// The thread is joined before the descriptor is closed, so serve() never polls a closed or reused
// one.
dnsServer::~dnsServer() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

base::error dnsServer::start(const std::string& ip, int port) {
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl_->fd < 0) return base::newError("fake dns: no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  // getsockname overwrites `a` with the bound address, which turns a requested port 0 into the
  // real port.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::newError("fake dns: cannot bind " + ip + ":" + std::to_string(port));
  }
  impl_->port = ntohs(a.sin_port);
  impl_->thread = std::thread([s = impl_.get()] { s->serve(); });
  return {};
}

int dnsServer::port() const { return impl_->port; }

void dnsServer::add(const std::string& name, const std::string& ipv4) {
  in_addr a{};
  ::inet_pton(AF_INET, ipv4.c_str(), &a);
  absl::MutexLock l(&impl_->mu);
  impl_->names[base::toLowerASCII(name)] = a;
}

std::size_t dnsServer::queries() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->total;
}

std::size_t dnsServer::queriesFor(const std::string& name) const {
  absl::MutexLock l(&impl_->mu);
  // find() rather than operator[], so asking about an unseen name adds no entry.
  auto it = impl_->byName.find(base::toLowerASCII(name));
  return it == impl_->byName.end() ? 0 : it->second;
}

}  // namespace fakes
