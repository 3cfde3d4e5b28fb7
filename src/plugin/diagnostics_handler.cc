/*
 * Answers an admin's GET on "/v2/diagnostics" by sending one small request to each of Grafana,
 * Lumeno and InfluxDB and reporting how each went. The constructor prepares one probe per
 * upstream: where to send it, the full request URL, a redacted address to show and a function that
 * reads the answer. For each request, `checkAll` gathers one `check` per probe, and
 * `writeDiagnostics` turns the results into JSON. The probes are filled only during construction
 * and read afterwards, so requests share them without locking. A failing upstream becomes an entry
 * in the report, and the route still answers 200.
 */
#include "plugin/diagnostics_handler.h"

#include <string>
#include <utility>

#include "base/json_reader.h"
#include "base/url.h"
#include "host/log.h"
#include "plugin/grafana_client.h"
#include "plugin/influx_client.h"
#include "plugin/lumeno_client.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

namespace {

// The analytics server's list that is asked, and the member its searches read.
constexpr std::string_view lumenoPath = "/api/epg_fr/labels/services/";
constexpr std::string_view lumenoField = "name";
// A statement of the monitoring point search, cut to one value.
constexpr std::string_view influxDB = "flows";
constexpr std::string_view influxStatement =
    R"(SHOW TAG VALUES FROM "flows_summary_vlan_tag_outer" WITH KEY IN ("monitoring_point") LIMIT 1)";

// The per-statement errors of an InfluxDB answer (a missing database, a bad statement), which
// come with status 200.
struct influxStatementResult {
  std::string Error;  // "error"
};
struct influxStatementAnswer {
  std::vector<influxStatementResult> Results;  // "results"
};

// `spec` is built from `resultSpec`, so `resultSpec` has to be declared first. Both are static,
// which means they are built once, on the first call, and the returned reference stays valid.
const base::jsonRecordSpec<influxStatementAnswer>& influxStatementAnswerSpec() {
  static const base::jsonRecordSpec<influxStatementResult> resultSpec(
      "plugin.influxStatementResult", {base::jsonString<&influxStatementResult::Error>("error")});
  static const base::jsonRecordSpec<influxStatementAnswer> spec(
      "plugin.influxStatementAnswer",
      {base::jsonRecords<&influxStatementAnswer::Results>("results", resultSpec,
                                                          "[]plugin.influxStatementResult")});
  return spec;
}

// A 200 answer of InfluxDB as the searches read it, and the first statement's own error.
base::error readInfluxAnswer(const std::string& body) {
  // The tag values themselves are dropped; this pass only proves that the searches' own parser
  // accepts the body.
  if (auto values = tagValuesFromInfluxAnswer(body); !values.ok()) return values.err();
  influxStatementAnswer answer;
  if (base::error err = base::unmarshalJSON(body, answer, influxStatementAnswerSpec())) {
    return base::wrapError("failed to parse response", err);
  }
  // Only the first result is looked at, since the probe sends a single statement. For example,
  // {"results":[{"error":"database not found"}]} gives "query failed: database not found", while
  // an empty results list counts as success.
  if (!answer.Results.empty() && !answer.Results.front().Error.empty()) {
    return base::newError("query failed: " + answer.Results.front().Error);
  }
  return {};
}

// The search address without its "/api/search": Grafana's base address.
std::string grafanaBaseURL(const devConfig& cfg) {
  constexpr std::string_view searchPath = "/api/search";
  std::string u = grafanaSearchURL(cfg);
  // Cuts by length without comparing the text, so `grafanaSearchURL` must end in exactly this
  // path. If that suffix changes, change `searchPath` with it.
  u.resize(u.size() - searchPath.size());
  return u;
}

// Fails closed: a request without a plugin context or without a user is no admin. The role is
// compared exactly, so "admin" in lower case does not pass.
bool isAdmin(const host::request& r) {
  const host::pluginContext* pc = r.ctx.plugin();
  return pc != nullptr && pc->user && pc->user->role == "Admin";
}

}  // namespace

// Entries keep the order of `checks`, and every key is written even when its value is empty or
// zero. An empty list gives {"upstreams":[]}.
void writeDiagnostics(base::jsonWriter& json, const std::vector<upstreamCheck>& checks) {
  json.beginObject();
  json.key("upstreams");
  json.beginArray();
  for (const upstreamCheck& c : checks) {
    json.beginObject();
    json.key("name");
    json.string(c.Name);
    json.key("url");
    json.string(c.URL);
    json.key("ok");
    json.boolean(c.OK);
    json.key("status");
    json.int64(c.Status);
    json.key("error");
    json.string(c.Error);
    json.key("ms");
    json.int64(c.MS);
    json.endObject();
  }
  json.endArray();
  json.endObject();
}

diagnosticsHandler::diagnosticsHandler(const devConfig& cfg,
                                       std::shared_ptr<host::httpClient> http) {
  // Captures by reference, which is fine because it is called only inside this constructor. Every
  // endpoint gets its own copies of the config and of the shared client pointer.
  auto endpoint = [&](std::string baseURL, authTarget target, std::string_view name,
                      std::string_view shownAs) {
    return upstreamEndpoint{.baseURL = std::move(baseURL),
                            .http = http,
                            .config = cfg,
                            .target = target,
                            .name = name,
                            .shownAs = shownAs};
  };
  base::queryValues grafanaQuery;
  grafanaQuery.set("type", "dash-db");
  // One hit is enough to show that the search answers in a readable form.
  grafanaQuery.set("limit", "1");
  probes_.push_back(
      {.to = endpoint(grafanaBaseURL(cfg), authTarget::grafana, "grafana", "grafana API"),
       .url = grafanaSearchURL(cfg) + "?" + grafanaQuery.encode(),
       .readAnswer = [](std::string&& body) {
         return dashboardsFromGrafanaAnswer(std::move(body)).err();
       }});
  probes_.push_back({.to = endpoint(lumenoBaseURL(cfg), authTarget::lumeno, "lumeno", "Lumeno API"),
                     .url = lumenoBaseURL(cfg) + std::string(lumenoPath),
                     .readAnswer = [](std::string&& body) {
                       return namesFromLumenoAnswer(body, lumenoPath, lumenoField).err();
                     }});
  // The client is a temporary that serves only to build the URL; the probe keeps the resulting
  // string. This endpoint uses the same auth target as the Lumeno one.
  probes_.push_back({.to = endpoint(influxBaseURL(cfg), authTarget::lumeno, "influxdb", "InfluxDB"),
                     .url = newInfluxClient(cfg, http)->queryURL(influxDB, influxStatement),
                     .readAnswer = [](std::string&& body) { return readInfluxAnswer(body); }});
  // Derived from the base address, not from `url`, so the report shows no query string.
  for (probe& p : probes_) p.shownURL = base::redactURL(p.to.baseURL);
}

void diagnosticsHandler::RegisterRoutes(host::router& router) {
  // The route holds a plain `this`, so the handler must outlive any request the router may still
  // pass to it.
  router.handle(
      "/v2/diagnostics",
      [this](host::responseWriter& w, const host::request& r) { return handleDiagnostics(w, r); },
      host::runsOn::workerPool);
}

host::task<void> diagnosticsHandler::handleDiagnostics(host::responseWriter& w,
                                                       const host::request& r) {
  // The method is checked before the role, so a POST gets 405 whoever sends it.
  if (r.method != "GET") {
    writeJSONError(w, 405, "method not allowed");
    co_return;
  }
  if (!isAdmin(r)) {
    writeJSONError(w, 403, "diagnostics need the Admin role");
    co_return;
  }
  // Kept as a local because the checks take it by reference; it lives in this coroutine's frame
  // until `checkAll` is done.
  const requestAuth auth = extractAuth(r);
  std::vector<upstreamCheck> checks = co_await checkAll(r.ctx, auth);
  std::string body;
  base::jsonWriter json(body);
  writeDiagnostics(json, checks);
  writeJSON(w, 200, std::move(body));
}

host::task<std::vector<upstreamCheck>> diagnosticsHandler::checkAll(const host::context& ctx,
                                                                    const requestAuth& auth) const {
  std::vector<host::task<upstreamCheck>> checks;
  checks.reserve(probes_.size());
  // Each task refers to `ctx`, `auth` and an element of `probes_`, so all three must stay in place
  // until `whenAll` returns.
  for (const probe& p : probes_) checks.push_back(check(ctx, p, auth));
  std::vector<upstreamCheck> done = co_await host::whenAll(std::move(checks));
  co_return done;
}

host::task<upstreamCheck> diagnosticsHandler::check(const host::context& ctx, const probe& p,
                                                    const requestAuth& auth) const {
  // When the URL does not parse, status and time keep their initial values and only the error is
  // filled in.
  upstreamCheck c{.Name = std::string(p.to.name), .URL = p.shownURL};
  base::error err;
  if (auto parsed = base::parseURL(p.url); !parsed.ok()) {
    // A request that cannot be built (a bad port, an unparsable address) is never sent.
    err = parsed.err();
  } else {
    upstreamExchange got = co_await exchangeWithUpstream(p.to, ctx, p.url, auth);
    c.Status = got.status;
    c.MS = wholeMS(got.elapsed);
    // Transport and status failures are judged first. The body is read only when there are none,
    // and the dereference of `got.response` below relies on `upstreamFailure` reporting an error
    // whenever there is no response.
    err = upstreamFailure(p.to, p.url, got);
    if (!err) {
      // Must be declared before `readAnswer` and live through it, so that decoding falls under the
      // response's deadline.
      base::decodeDeadlineScope inTime(got.response->deadline);
      err = p.readAnswer(std::move(got.response->body));
    }
  }
  c.OK = !err;
  // Redacted once, before the text goes to both the log and the report.
  c.Error = base::redactUserInfo(err.text());
  if (c.OK) {
    host::logger().debug(
        "upstream check",
        {{"upstream", c.Name}, {"url", c.URL}, {"status", c.Status}, {"ms", c.MS}});
  } else {
    host::logger().warn("upstream check failed", {{"upstream", c.Name},
                                                  {"url", c.URL},
                                                  {"status", c.Status},
                                                  {"error", c.Error},
                                                  {"ms", c.MS}});
  }
  co_return c;
}

// Builds the client first, so a configuration it rejects yields an error instead of a handler.
base::result<std::unique_ptr<diagnosticsHandler>> newDiagnosticsHandler(const devConfig& cfg) {
  auto client = newHTTPClient(cfg);
  if (!client.ok()) return client.err();
  return std::make_unique<diagnosticsHandler>(cfg, std::move(*client));
}

}  // namespace plugin
