// A loopback server that answers each request with bytes written as they are: for answers a
// well-behaved HTTP library will not send (a redirect with an empty Location, a 101 nobody asked
// for), to see what a client makes of them.
//
// Each connection carries one request; the answer is the canned text for the request's path (a
// 404 for other paths), then the connection is closed, or held open until the server stops
// when the answer says so (a connection that switched protocols stays open). Thread-safe: the
// server thread records while the test reads and changes answers.
//
//   fakes::rawUpstream up;
//   ASSERT_FALSE(up.start());
//   up.respond("/api/search", "HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 0\r\n\r\n");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace fakes {

class rawUpstream {
 public:
  rawUpstream();
  ~rawUpstream();
  rawUpstream(const rawUpstream&) = delete;
  rawUpstream& operator=(const rawUpstream&) = delete;

  // Listens on 127.0.0.1 at a free port and serves on a thread of its own.
  base::error start();
  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:<port>"

  // What every following request of `path` (the request target up to "?") is answered with.
  // `hold`: the connection is left open after the answer.
  void respond(const std::string& path, std::string raw, bool hold = false);

  // The paths requested so far, in order.
  std::vector<std::string> paths() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace fakes
