// A fake upstream HTTP server on a loopback port (Grafana's search API, the analytics server):
// canned answers per path, or answers computed from the query string, an optional delay, and a
// record of every request.
//
// Thread-safe: the server threads record while the test reads and changes answers.
//
//   fakes::upstream grafana;
//   ASSERT_FALSE(grafana.start());
//   grafana.respond("/api/search", 200, R"([{"uid":"a"}])");
//   ... std::to_string(grafana.port()) ...
//   EXPECT_EQ(grafana.requests().size(), 1u);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fakes/legacy_grafana.h"  // recordedRequest

namespace fakes {

class upstream {
 public:
  // `threads`: how many requests it serves at once (a delayed answer holds one until sent).
  explicit upstream(size_t threads = 64);
  ~upstream();
  upstream(const upstream&) = delete;
  upstream& operator=(const upstream&) = delete;

  // Binds 127.0.0.1 on `port`, or on a free port when 0, and serves on threads of its own. Fails
  // with a message naming the address when the port is taken.
  base::error start(int port = 0);
  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:<port>"

  // The answer to every following GET of `path` (default for unknown paths: 404).
  void respond(const std::string& path, int status, std::string body);
  // Every following GET of `path` is answered with what `fn` returns for its raw query (without
  // "?"): {status, body}. `fn` runs on the server's threads, several at once. The later of
  // respond() and respondBy() for a path wins.
  using answerFn = std::function<std::pair<int, std::string>(const std::string& rawQuery)>;
  void respondBy(const std::string& path, answerFn fn);
  // Every answer waits this long first.
  void delay(std::chrono::milliseconds d);
  // Before start: connections stay open for further requests until idle for `idle` (default:
  // one request per connection, so that stopping never waits on an idle connection).
  void keepAlive(std::chrono::seconds idle);

  // Whether requests() keeps every request (default: yes). A long-running client turns it off
  // so that the record does not grow without bound; count() counts either way.
  void keepRequests(bool on);

  std::vector<recordedRequest> requests() const;
  // Requests whose path is `path`.
  size_t count(const std::string& path) const;
  // The most requests it was answering at one time (a delayed answer counts until sent).
  size_t mostAtOnce() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace fakes
