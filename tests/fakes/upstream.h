// A fake upstream HTTP server on a free loopback port (Grafana's search API, the analytics
// server): canned answers per path, an optional delay, and a record of every request.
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
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fakes/legacy_grafana.h"  // recordedRequest

namespace fakes {

class upstream {
 public:
  upstream();
  ~upstream();
  upstream(const upstream&) = delete;
  upstream& operator=(const upstream&) = delete;

  // Binds 127.0.0.1 on a free port and serves on threads of its own.
  base::error start();
  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:<port>"

  // The answer to every following GET of `path` (default for unknown paths: 404).
  void respond(const std::string& path, int status, std::string body);
  // Every answer waits this long first.
  void delay(std::chrono::milliseconds d);

  std::vector<recordedRequest> requests() const;
  // Requests whose path is `path`.
  size_t count(const std::string& path) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace fakes
