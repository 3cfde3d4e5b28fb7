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
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http_client.h"
#include "plugin/resources.h"
#include "plugin/settings.h"
#include "plugin/upstream_endpoint.h"

namespace plugin {

class influxClient {
 public:
  // Requests to `baseURL` through `httpClient`; newInfluxClient() gives the address by the
  // settings.
  influxClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient,
               std::string baseURL)
      : endpoint_{.baseURL = std::move(baseURL),
                  .http = std::move(httpClient),
                  .config = cfg,
                  .name = "influxdb",
                  .shownAs = "InfluxDB",
                  .readFailureLog = "Failed to read InfluxDB response"} {}

  // Runs one statement against `db`: the distinct tag values, or the request's build error
  // unchanged (logged at Error), "request failed: <cause>", "InfluxDB returned status <n>",
  // "failed to read response: <cause>" (logged at Error), "failed to parse response: <cause>".
  // `elapsed`, when given, receives the request's duration as the event loop measured it.
  host::task<base::result<std::vector<std::string>>> queryTagValues(
      const host::context& ctx, std::string db, std::string query, requestAuth auth,
      std::chrono::steady_clock::duration* elapsed = nullptr) const;

  // A statement and the database it runs against.
  struct statement {
    std::string db;
    std::string query;
  };
  using tagValues = base::result<std::vector<std::string>>;

  // Runs `statements` side by side: their answers as queryTagValues gives them, in their order.
  // Each one's duration is logged at Debug as `logMessage` with its database.
  host::task<std::vector<tagValues>> queryEach(const host::context& ctx,
                                               const std::vector<statement>& statements,
                                               const requestAuth& auth,
                                               std::string_view logMessage) const;

  // The full request URL of a statement.
  std::string queryURL(std::string_view db, std::string_view query) const;

 private:
  upstreamEndpoint endpoint_;
};

// Base address by the settings: `LumenoURL` + "/influxdb" in dev mode, the appliance default
// otherwise.
std::shared_ptr<influxClient> newInfluxClient(const devConfig& cfg,
                                              std::shared_ptr<host::httpClient> httpClient);

// The distinct second entries of the first result's rows of a query answer, or
// "failed to parse response: <cause>". What `queryTagValues` does after the GET.
base::result<std::vector<std::string>> tagValuesFromInfluxAnswer(std::string_view body);

}  // namespace plugin
