// The client of InfluxDB 1.x's query API, for SHOW TAG VALUES statements.
//
// `queryTagValues` sends one GET "<baseURL>/query?db=<db>&q=<statement>" (form-encoded) with the
// caller's identity (or dev-mode Basic credentials) and returns the distinct values of the
// first result's rows, in first-seen order. An InfluxDB error about the statement (a database
// that does not exist, say) comes back as a 200 answer without series and gives an empty list.
// Statements never carry user text; callers filter the values.
//
// `queryTagValues` is a coroutine: it holds no thread while the request is in flight, so one
// call can have many queries out at once. Every request is bound to the caller's context.
//
// One client per app instance; no mutable state; thread-safe.
//
//   auto values = co_await influx->queryTagValues(ctx, "flows", statement, auth);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http_client.h"
#include "plugin/resources.h"
#include "plugin/settings.h"

namespace plugin {

class influxClient {
 public:
  influxClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient);
  // With an explicit base address instead of the one the settings give (tests, tools).
  influxClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient,
               std::string baseURL);

  // Runs one statement against `db`: the distinct tag values, or the request's build error
  // unchanged (logged at Error), "request failed: <cause>", "InfluxDB returned status <n>",
  // "failed to read response: <cause>" (logged at Error), "failed to parse response: <cause>".
  // `elapsed`, when given, receives the request's duration as the event loop measured it.
  host::task<base::result<std::vector<std::string>>> queryTagValues(
      const host::context& ctx, std::string db, std::string query, requestAuth auth,
      std::chrono::steady_clock::duration* elapsed = nullptr) const;

  // The full request URL of a statement.
  std::string queryURL(std::string_view db, std::string_view query) const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  std::shared_ptr<host::httpClient> httpClient_;
  devConfig config_;
};

// Base address by the settings: `LumenoURL` + "/influxdb" in dev mode, the appliance default
// otherwise.
std::shared_ptr<influxClient> newInfluxClient(const devConfig& cfg,
                                              std::shared_ptr<host::httpClient> httpClient);

// The distinct second entries of the first result's rows of a query answer, or
// "failed to parse response: <cause>". Exposed for tests.
base::result<std::vector<std::string>> tagValuesFromInfluxAnswer(std::string_view body);

}  // namespace plugin
