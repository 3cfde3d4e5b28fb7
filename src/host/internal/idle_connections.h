// The outbound HTTP event loop's hold on upstream connections (curl_loop.h): every socket libcurl
// makes, which of them are idle and for how long, and the limits on them.
//
// libcurl closes idle connections only when a transfer starts and has no cap per host, so the
// loop keeps at most `idleLimits::maxIdlePerHost` idle connections per upstream address and none
// idle for longer than `idleLimits::idleTimeout`: the ones over a limit are shut down, which makes
// them read as closed, and the sweeper (a transfer that never connects and only makes libcurl
// close dead connections) lets libcurl reap them. An idle connection is watched in the loop's
// epoll set, so that one the server closes is retired at once.
//
// Loop thread only: every function runs on the loop thread, most from libcurl's callbacks.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "host/internal/curl_handles.h"

namespace host {

class exchange;

// The defaults are Go's http.Transport's.
struct idleLimits {
  std::size_t maxIdlePerHost = 100;
  std::chrono::milliseconds idleTimeout{90000};
};

class idleConnections {
 public:
  // Sets up the sweeper on `multi`; idle connections are watched in `epoll`. Fails when libcurl
  // gives no easy handle.
  base::error init(CURLM* multi, int epoll);
  void setLimits(const idleLimits& limits) { limits_ = limits; }
  // The CURLOPT_MAXAGE_CONN of a transfer: a connection idle for longer is never used again,
  // even before it is retired.
  long maxAgeSeconds() const;

  // A socket made for `ex` (CURLOPT_OPENSOCKETFUNCTION); CURL_SOCKET_BAD, with the address and
  // errno kept in `ex`, when none can be made.
  curl_socket_t open(exchange& ex, const curl_sockaddr& address);
  // libcurl closes `s` (CURLOPT_CLOSESOCKETFUNCTION); returns close's result.
  int close(curl_socket_t s);
  // `ex` is about to send on the connection between these ends (CURLOPT_PREREQFUNCTION): it is
  // in use from here, no longer idle if it was.
  void sending(exchange& ex, const char* localIP, int localPort, const char* primaryIP,
               int primaryPort);
  // `ex` no longer uses the connection it sent on.
  void release(exchange& ex);
  // After `ex` is done: its connection is idle unless another transfer took it up meanwhile.
  void noteIdle(exchange& ex);

  // When `s` is an idle connection that became readable (the server closed it, or broke the
  // protocol), retires it and returns true.
  bool retireIfIdle(curl_socket_t s);
  // Retires what is over the limits and starts the sweeper when something waits to be closed.
  void prune();
  // When `easy` is the sweeper, which libcurl has finished: takes it off the multi handle and
  // returns true.
  bool sweepEnded(CURL* easy);
  // At shutdown, before the multi handle is cleaned up: takes the sweeper off it.
  void stopSweeping();
  // At shutdown, after the multi handle is cleaned up.
  void freeSweeper() { sweeper_.reset(); }

 private:
  struct connection {
    std::string peer;  // "ip:port"
    bool idle = false;
    bool retired = false;
    std::string tuple;  // "local ip:port peer ip:port" while idle
    std::chrono::steady_clock::time_point idleSince;
  };

  // Takes the socket of connection `c` out of the idle ones.
  void notIdle(curl_socket_t s, connection& c);
  // Shuts down an idle connection; libcurl closes it at its next sweep.
  void retire(curl_socket_t s);

  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  idleLimits limits_;
  // Every socket libcurl made through `open` and has not closed.
  std::unordered_map<curl_socket_t, connection> sockets_;
  // Idle connections per peer, longest idle first, and by their address pair.
  std::map<std::string, std::deque<curl_socket_t>> idle_;
  std::map<std::string, curl_socket_t> idleByTuple_;
  // Connections in use, by their address pair: how many transfers use each.
  std::map<std::string, int> busy_;
  std::size_t retired_ = 0;  // shut down, not yet closed by libcurl
  easyHandle sweeper_;
  bool sweeping_ = false;
  std::chrono::steady_clock::time_point lastSweep_;
};

}  // namespace host
