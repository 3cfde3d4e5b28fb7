// The "/v2/diagnostics" route: whether each upstream answers, for the settings page's
// "Save & test" and the status page.
//
// A GET from a caller whose Grafana role is "Admin" sends one request of the kind the searches
// send to each upstream, side by side, with the caller's identity (in dev mode the dev-mode
// Basic credentials) through an HTTP client made as the search routes make theirs (10 s limit,
// the TLS setting, the answer cap), and through no cache:
//   grafana   GET <grafana>/api/search?limit=1&type=dash-db
//   lumeno    GET <analytics server>/api/epg_fr/labels/services/
//   influxdb  GET <influxdb>/query?db=flows&q=SHOW TAG VALUES FROM ... WITH KEY IN (...) LIMIT 1
// An upstream is ok when it answers 200 with a body the searches can read; for InfluxDB also
// when the statement itself did not fail (a missing database, say, which the searches take for
// an empty list). The answer, 200 whatever the upstreams did:
//   {"upstreams":[{"name":"grafana","url":"http://127.0.0.1:3000","ok":true,"status":200,
//                  "error":"","ms":3}, {"name":"lumeno",...}, {"name":"influxdb",...}]}
// with, per upstream, in this order:
//   name    "grafana", "lumeno" or "influxdb" (the names of the upstream metrics)
//   url     its base address, without user-info
//   ok      true when it answered as the searches need
//   status  the HTTP status of its answer; 0 when none arrived
//   error   why it is not ok, as the searches' errors read ("request failed: Get ...: connection
//           refused", "Lumeno API returned status 503", ...); "" when ok. No user-info.
//   ms      the request's duration as the event loop measured it, whole milliseconds
// Each check is logged: Debug when ok, Warn ("upstream check failed") when not. Neither the
// answer nor the log carries a password or an address's user-info.
//
// Other callers get 403 {"message":"diagnostics need the Admin role","status":"Forbidden"};
// another method 405. The handler is read-only after construction; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http.h"
#include "host/http_client.h"
#include "plugin/resources.h"
#include "plugin/route.h"
#include "plugin/settings.h"
#include "plugin/upstream_endpoint.h"

namespace plugin {

// The check of one upstream, as the answer lists it.
struct upstreamCheck {
  std::string Name;   // "name"
  std::string URL;    // "url"
  bool OK = false;    // "ok"
  int Status = 0;     // "status"
  std::string Error;  // "error"
  int64_t MS = 0;     // "ms"
};

// The answer's body: {"upstreams":[...]} in the order given.
void writeDiagnostics(base::jsonWriter& json, const std::vector<upstreamCheck>& checks);

class diagnosticsHandler final : public handler {
 public:
  // One request per upstream of `cfg`, through `http`.
  diagnosticsHandler(const devConfig& cfg, std::shared_ptr<host::httpClient> http);

  void RegisterRoutes(host::router& router) override;
  host::task<void> handleDiagnostics(host::responseWriter& w, const host::request& r);

  // Checks every upstream side by side; the results in the order grafana, lumeno, influxdb.
  host::task<std::vector<upstreamCheck>> checkAll(const host::context& ctx,
                                                  const requestAuth& auth) const;

 private:
  // What is sent to one upstream and how its 200 answer is read.
  struct probe {
    upstreamEndpoint to;   // its name, base address, identity and error texts; logs nothing
    std::string shownURL;  // the base address without user-info
    std::string url;       // the request
    std::function<base::error(std::string&& body)> readAnswer;
  };

  host::task<upstreamCheck> check(const host::context& ctx, const probe& p,
                                  const requestAuth& auth) const;

  std::vector<probe> probes_;
};

// The handler with an HTTP client of its own; fails as newHTTPClient does.
base::result<std::unique_ptr<diagnosticsHandler>> newDiagnosticsHandler(const devConfig& cfg);

}  // namespace plugin
