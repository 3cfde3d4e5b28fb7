// The event loop behind the outbound HTTP client (http_client.h): one process-wide thread drives
// one libcurl multi handle, and every exchange of every client runs on it.
//
// The loop uses libcurl's socket interface: libcurl says which sockets it waits on and when its
// next timeout falls, the loop waits for them with epoll and hands libcurl only the sockets that
// are ready. A wake-up costs the transfers it concerns, not every transfer in flight, so hundreds
// of slow upstream requests at once cost the loop little more than their bytes.
//
// The client prepares an `exchange` on the caller's thread (a configured easy handle, or the
// error that stopped it early) and hands it over with `curlLoop::get().submit`. From then on the
// loop thread owns everything in it: it adds the easy handle to the multi handle,
// aborts it when `cancel` asks, turns libcurl's result into the Go-like error texts that
// http_client.h documents, frees the libcurl resources and reports the outcome once, to the
// exchange's `done` callback.
//
// Host names are looked up by the loop's own resolver (resolver.h) before the transfer starts,
// one look-up per name for every exchange waiting on it, and handed to libcurl with
// CURLOPT_RESOLVE; IP addresses and localhost names go to libcurl as they are. A redirect to a
// name libcurl has no address for stops the transfer before libcurl looks it up; the loop looks
// the name up and starts the exchange again from its first request, with every name it needs
// (at most `maxRedirects` times). An exchange waiting on a look-up still fails by its own limit,
// with the texts libcurl's look-ups had: "dial tcp: lookup <host>: no such host", or the timeout
// of a request that never connected. When proxy variables are set in the environment, or c-ares
// could not be set up, libcurl resolves names itself.
//
// Upstream connections are the loop's too: it keeps at most `idleLimits::maxIdlePerHost` idle
// connections per upstream address and none idle for longer than `idleLimits::idleTimeout`
// (the defaults are Go's http.Transport's: 100 and 90 s; internal/idle_connections.h keeps the
// books). A socket that cannot be made (the process is out of descriptors) fails the exchange
// with Go's text, `dial tcp 127.0.0.1:3000: socket: too many open files`
// (internal/curl_errors.h has the texts).
//
// curlLoop is thread-safe. An exchange is shared (shared_ptr) by the client that made it and the
// loop; its fields follow the hand-over above.
//
//   auto ex = std::make_shared<host::exchange>();  // ... configured by the client
//   ex->done = [](base::result<host::httpResponse> r) { ... };  // runs on the loop thread
//   host::curlLoop::get().submit(ex);
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/context.h"
#include "host/http.h"
#include "host/http_client.h"
#include "host/internal/curl_handles.h"
#include "host/internal/idle_connections.h"
#include "host/resolver.h"

namespace host {

// Redirects an exchange follows before it fails with "stopped after 10 redirects", as Go's.
inline constexpr long maxRedirects = 10;

// One exchange. Set up by the client on the caller's thread; once submitted, all of it belongs
// to the loop thread.
class exchange {
 public:
  // Reports the outcome to `done` (when set). Called once.
  void finish(base::result<httpResponse> r);

  context ctx;
  context::registration ctxReg;
  easyHandle easy;
  headerList headers;
  std::string method;
  std::string redactedURL;
  std::string host;      // for lookup errors
  std::string hostPort;  // for dial errors when libcurl knows no address
  std::string body;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::steady_clock::time_point started;
  std::size_t maxBody = defaultMaxResponseBytes;
  bool only200 = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Set when the request failed before it could be sent.
  base::error early;
  std::function<void(base::result<httpResponse>)> done;
  bool inMulti = false;

  // Loop thread only. The host names the exchange needs looked up, with their ports: the URL's,
  // then each one a redirect led to; their addresses, and the CURLOPT_RESOLVE list made of them.
  std::vector<std::pair<std::string, std::string>> names;
  std::map<std::string, std::vector<std::string>> addresses;
  headerList resolveEntries;
  // A name (and port) libcurl was about to look up itself, following a redirect.
  std::string redirectName;
  std::string redirectPort;
  int restarts = 0;
  // While waiting on a look-up, until `lookupDeadline`.
  bool resolving = false;
  std::chrono::steady_clock::time_point lookupDeadline;
  // The two ends of the connection the request went out on ("local peer"), once it did.
  std::string connTuple;
  // The address and errno of a socket that could not be made.
  std::string socketAddress;
  int socketErrno = 0;

  // The response as it arrives. A block is the header section of one answer; only the final
  // answer's block (not a 1xx, not a redirect being followed) becomes the response.
  bool gotHeaders = false;
  int blockStatus = 0;
  bool blockHasLocation = false;
  // The Location of the last redirect followed, as it came.
  std::string followedLocation;
  headerMap blockHeaders;
  std::string lastHeaderName;
  httpResponse response;
  // Set by the callbacks when they cut the transfer short on purpose: the answer is complete
  // without its body (a status other than 200 under `only200`), or the body is over the cap.
  bool endedAfterHeaders = false;
  base::error cutOff;
};

// The process-wide loop: one thread, one curl multi handle. Never destroyed, so that a request
// started during static destruction finds a stopped loop rather than freed memory; its thread is
// stopped and joined at process exit.
class curlLoop {
 public:
  // The loop, started on first use.
  static curlLoop& get();

  // Why libcurl could not be set up; empty when the loop runs.
  base::error initError() const { return initErr_; }

  // Hands `ex` to the loop, which adds it to the multi handle or fails it. When the loop is
  // stopped, fails it on this thread.
  void submit(std::shared_ptr<exchange> ex);

  // Asks the loop to abort `ex` (if still running) with its context's error.
  void cancel(std::weak_ptr<exchange> ex);

  // Changes the limits on idle connections from the loop's next turn on (tests).
  void setIdleLimits(idleLimits limits);

 private:
  struct command {
    std::shared_ptr<exchange> add;
    std::weak_ptr<exchange> cancel;
  };

  curlLoop();
  // Sets up libcurl, the multi handle and the epoll set the loop waits on.
  base::error init();
  void stop();
  // The loop thread: runs the commands, waits on the sockets and timeouts, and hands libcurl
  // what is ready, until asked to stop.
  void run();
  // Moves the queued commands into `cmds` and takes up new limits; whether the loop is to stop.
  bool takeCommands(std::vector<command>& cmds);
  // Starts or cancels an exchange.
  void perform(command& c);
  // Handles one socket that epoll found ready.
  void dispatch(int fd, uint32_t ready);
  // Fails whatever is still running or queued and frees libcurl's and the loop's resources.
  void shutDown();
  // Wakes the loop thread from its wait; safe from any thread.
  void wake();
  // Hands libcurl a socket that is ready, or (CURL_SOCKET_TIMEOUT) its timeout when it is due.
  void act(curl_socket_t s, int readiness);
  // Reports the exchanges libcurl has finished.
  void collect();
  // libcurl's socket and timer callbacks (CURLMOPT_SOCKETFUNCTION, CURLMOPT_TIMERFUNCTION).
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* loop, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMS, void* loop);
  // Milliseconds epoll may wait before libcurl's timeout is due.
  int waitMS() const;
  void begin(std::shared_ptr<exchange> ex);
  static void finishUnstarted(exchange& ex, base::error err);
  // Takes `ex` off the multi handle, frees its libcurl resources and reports `r`.
  void end(const std::shared_ptr<exchange>& ex, base::result<httpResponse> r);

  // Name look-ups: starts `ex` once every name it needs has addresses, else waits on the first
  // name without one.
  void resolveThenStart(std::shared_ptr<exchange> ex);
  void lookedUp(const std::weak_ptr<exchange>& weak, const std::string& name,
                base::result<std::vector<std::string>> got);
  // Adds `ex` to the multi handle with its addresses and what is left of its limits.
  void start(std::shared_ptr<exchange> ex);
  // Takes `ex` out of the waiters and reports `err`.
  void failWaiting(const std::shared_ptr<exchange>& ex, base::error err);
  // Fails the waiters whose limit has run out.
  void expireLookups();
  // Starts `ex` again after libcurl stopped at a redirect to a name it had no address for.
  void restartForRedirect(const std::shared_ptr<exchange>& ex);
  void watchResolverSocket(int fd, bool readable, bool writable);

  // The loop's callbacks on each transfer: its sockets (kept in `connections_`), and libcurl's
  // own name look-ups.
  static curl_socket_t onOpenSocket(void* ex, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* connections, curl_socket_t s);
  static int onPrereq(void* ex, char* primaryIP, char* localIP, int primaryPort, int localPort);
  static int onResolverStart(void* resolverState, void* reserved, void* ex);
  void setLoopOptions(exchange& ex);

  base::error initErr_;
  CURLM* multi_ = nullptr;
  int epoll_ = -1;  // the sockets libcurl waits on, and wake_
  int wake_ = -1;   // an eventfd: written when commands wait or the loop must stop
  std::thread thread_;
  // Loop thread only.
  std::map<CURL*, std::shared_ptr<exchange>> active_;
  // When libcurl wants its timeout handled; none when it has asked for no timeout.
  std::optional<std::chrono::steady_clock::time_point> timerDue_;
  // Null when c-ares could not be set up; unused when `ownLookups_` is false.
  std::unique_ptr<nameResolver> resolver_;
  bool ownLookups_ = false;
  std::map<exchange*, std::shared_ptr<exchange>> resolving_;
  std::set<std::pair<std::chrono::steady_clock::time_point, exchange*>> lookupDeadlines_;
  idleConnections connections_;

  // State below is protected by mu_.
  absl::Mutex mu_;
  std::vector<command> commands_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<idleLimits> newLimits_ ABSL_GUARDED_BY(mu_);
};

}  // namespace host
