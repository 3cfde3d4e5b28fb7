// Host-name look-ups for the outbound HTTP loop (curl_loop.h), on c-ares.
//
// libcurl's threaded resolver, the one the shared libcurl of the distribution uses, starts a
// thread for every pending look-up: a name server that never answers would then cost one thread
// per waiting request. This resolver makes no thread: its queries are sockets in the loop's wait
// set. One look-up of a name is in flight at a time, however many requests wait for it, and an
// answer is kept for a short time (libcurl's own DNS cache keeps one for 60 s). The loop hands
// the addresses to libcurl with CURLOPT_RESOLVE, so libcurl never looks the name up itself.
// Failed look-ups are not kept: the next request asks again.
//
// The resolver reads the system's /etc/resolv.conf when it is made, and again when the file has
// changed (looked at every 5 s at most, between look-ups); c-ares reads /etc/hosts for every
// look-up. It is driven by the loop that owns it: c-ares says through `watchFn` which sockets it
// waits on; the loop hands back their readiness with `process` and calls `process(-1, ...)`
// when `timeoutMS` has run out. Not thread-safe: every call, and every callback, belongs to the
// owner's thread. Callbacks never run from within `lookup`, only from `process`.
//
//   auto r = host::nameResolver::create([&](int fd, bool in, bool out) { ... epoll ... });
//   if (const auto* addrs = (*r)->cached("grafana.example")) { ... }
//   (*r)->lookup("grafana.example", [](base::result<std::vector<std::string>> got) { ... });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace host {

class nameResolver {
 public:
  struct options {
    // How long an answer is used before the name is looked up again.
    std::chrono::milliseconds keepAnswers{60000};
    // Names whose answers are kept at most (redirects may name many).
    std::size_t maxNames = 256;
    // Name servers as "ip:port,ip:port" instead of the system's (tests).
    std::string servers;
    // The monotonic clock answers expire by; default std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
  };
  // A socket c-ares waits on, with what it waits for; both false: it waits no longer.
  using watchFn = std::function<void(int fd, bool readable, bool writable)>;
  // The addresses of a name in the form CURLOPT_RESOLVE takes ("192.0.2.1", "[2001:db8::1]"),
  // or why there are none.
  using doneFn = std::function<void(base::result<std::vector<std::string>>)>;

  // Fails when c-ares cannot be set up ("c-ares: <reason>").
  static base::result<std::unique_ptr<nameResolver>> create(watchFn watch, options o);
  static base::result<std::unique_ptr<nameResolver>> create(watchFn watch) {
    return create(std::move(watch), options{});
  }
  // Drops the look-ups in flight without calling their callbacks.
  ~nameResolver();
  nameResolver(const nameResolver&) = delete;
  nameResolver& operator=(const nameResolver&) = delete;

  // Whether the host part of a URL (IPv6 brackets kept) needs a look-up here: not for an IP
  // address or a localhost name, which libcurl turns into addresses without one, nor for a name
  // with non-ASCII letters, which libcurl converts before it looks it up.
  static bool needsLookup(std::string_view host);

  // The addresses of `name` while its last answer is fresh, else null. Valid until the next call.
  const std::vector<std::string>* cached(std::string_view name);
  // Looks `name` up, or joins the look-up of it in flight; `done` runs once with the outcome.
  void lookup(std::string_view name, doneFn done);
  // Whether any look-up is in flight or has an outcome still to hand out.
  bool busy() const { return !flights_.empty() || !ready_.empty(); }
  // Look-ups started so far (joined ones not counted).
  std::size_t lookupsStarted() const { return lookupsStarted_; }

  // Whether `fd` is one of the resolver's sockets.
  bool owns(int fd) const { return sockets_.count(fd) != 0; }
  // Milliseconds until `process(-1, ...)` is due; -1 when nothing waits.
  int timeoutMS() const;
  // Handles readiness of `fd` (or, with -1, the timeouts due) and hands out finished look-ups.
  void process(int fd, bool readable, bool writable);

 private:
  struct channel;
  struct answer {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point expires;
  };
  struct query;

  nameResolver(watchFn watch, options o);
  // A new c-ares channel from the system's configuration, or the options' servers.
  base::error openChannel();
  // What identifies the state of /etc/resolv.conf (device, inode, size, change time).
  static std::string configStamp();
  void reloadIfChanged();
  std::chrono::steady_clock::time_point now() const;
  void keep(const std::string& name, std::vector<std::string> addresses);
  // Called by c-ares when the query for `name` ends.
  void answered(const std::string& name, base::result<std::vector<std::string>> got);
  // Runs the callbacks of finished look-ups.
  void handOut();
  static void onSocketState(void* self, int fd, int readable, int writable);

  watchFn watch_;
  options opts_;
  std::unique_ptr<channel> channel_;
  std::set<int> sockets_;
  std::map<std::string, answer, std::less<>> answers_;
  std::map<std::string, std::vector<doneFn>, std::less<>> flights_;
  std::vector<std::pair<std::string, base::result<std::vector<std::string>>>> ready_;
  std::size_t lookupsStarted_ = 0;
  std::string configSeen_;
  std::chrono::steady_clock::time_point configCheckedAt_;
  bool destroying_ = false;
};

}  // namespace host
