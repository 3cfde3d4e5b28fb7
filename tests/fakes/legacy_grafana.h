// A fake Grafana dashboard search at Grafana's fixed loopback address 127.0.0.1:3000, for the
// tests of the older query-string interface, which reach Grafana only there.
//
// It records every request (method, path, raw query, headers) and answers each with the canned
// status and body. Tests that use it must run serially (ctest RESOURCE_LOCK "port3000").
// Thread-safe: the server thread records while the test reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "host/http.h"

namespace fakes {

struct recordedRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  host::headerMap headers;  // canonical keys

  std::string header(std::string_view name) const { return host::headerValue(headers, name); }
};

class legacyGrafana {
 public:
  legacyGrafana();
  ~legacyGrafana();
  legacyGrafana(const legacyGrafana&) = delete;
  legacyGrafana& operator=(const legacyGrafana&) = delete;

  // Binds 127.0.0.1:3000 and serves on a thread of its own. Fails with a message naming the
  // address when the port is taken.
  base::error start();

  // The answer to every following request (default: 200 "[]").
  void respond(int status, std::string body);

  std::vector<recordedRequest> requests() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace fakes
