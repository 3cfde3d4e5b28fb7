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
// loop thread owns everything in it but its outcome: it adds the easy handle to the multi handle,
// aborts it when `cancel` asks, turns libcurl's result into the Go-like error texts that
// http_client.h documents, frees the libcurl resources and reports the outcome once, to the
// exchange's `done` callback or to a thread blocked in `wait`.
//
// curlLoop is thread-safe. An exchange is shared (shared_ptr) by the client that made it, the
// loop and a pendingResponse; its fields follow the hand-over above.
//
//   auto ex = std::make_shared<host::exchange>();  // ... configured by the client
//   host::curlLoop::get().submit(ex);
//   base::result<host::httpResponse> r = ex->wait();
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "host/context.h"
#include "host/http.h"
#include "host/http_client.h"

namespace host {

// Redirects an exchange follows before it fails with "stopped after 10 redirects", as Go's.
inline constexpr long maxRedirects = 10;

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using easyHandle = std::unique_ptr<CURL, easyDeleter>;

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using headerList = std::unique_ptr<curl_slist, slistDeleter>;

// One exchange. Set up by the client on the caller's thread; once submitted, everything but the
// outcome belongs to the loop thread.
class exchange {
 public:
  // Reports the outcome: runs `done` when set, else keeps it for `wait`. Called once.
  void finish(base::result<httpResponse> r);
  // Blocks until the outcome is in and hands it out; a second call returns an error.
  base::result<httpResponse> wait();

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

 private:
  absl::Mutex mu_;
  std::optional<base::result<httpResponse>> outcome_ ABSL_GUARDED_BY(mu_);
  bool taken_ ABSL_GUARDED_BY(mu_) = false;
};

// The httpTransportError of an exchange that ended with `cause`, whose own text is `detail`:
// `Get "<url>": <detail>` before the answer's headers arrived, `detail` alone after.
base::error transportError(const exchange& ex, const std::string& detail, base::error cause);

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

 private:
  struct command {
    std::shared_ptr<exchange> add;
    std::weak_ptr<exchange> cancel;
  };

  curlLoop();
  // Sets up libcurl, the multi handle and the epoll set the loop waits on.
  base::error init();
  void stop();
  void run();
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

  base::error initErr_;
  CURLM* multi_ = nullptr;
  int epoll_ = -1;  // the sockets libcurl waits on, and wake_
  int wake_ = -1;   // an eventfd: written when commands wait or the loop must stop
  std::thread thread_;
  // Loop thread only.
  std::map<CURL*, std::shared_ptr<exchange>> active_;
  // When libcurl wants its timeout handled; none when it has asked for no timeout.
  std::optional<std::chrono::steady_clock::time_point> timerDue_;

  // State below is protected by mu_.
  absl::Mutex mu_;
  std::vector<command> commands_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace host
