/*
 * Refuses malformed searches before any upstream work, runs the others through the search engine
 * and writes the result out in parts. The factory builds the clients and hands the resolver and
 * the Grafana client to the handler, which owns them while its engine borrows them. Every check
 * that may answer with an error status has to come before the 200 header, since the body follows
 * it.
 */
#include "plugin/opensearch_handler.h"

#include <algorithm>
#include <string>

#include "base/json_writer.h"
#include "base/text.h"
#include "host/log.h"
#include "plugin/analytics_labels.h"
#include "plugin/constants.h"
#include "plugin/grafana_client.h"
#include "plugin/influx_client.h"
#include "plugin/lumeno_client.h"
#include "plugin/route.h"

namespace plugin {

// The engine comes last because it takes references to the objects that labels_ and grafana_ own.
// Being the last member declared, it is also destroyed first.
openSearchHandler::openSearchHandler(std::unique_ptr<analyticsLabelResolver> labels,
                                     std::unique_ptr<grafanaClient> grafana)
    : labels_(std::move(labels)),
      grafana_(std::move(grafana)),
      engine_(newSearchEngine(*labels_, *grafana_)) {}

// Defined here because the header only forward-declares two of the owned types, and unique_ptr
// needs them complete to delete them.
openSearchHandler::~openSearchHandler() = default;

void openSearchHandler::RegisterRoutes(host::router& router) {
  router.handle(
      "/v2/open-search",
      [this](host::responseWriter& w, const host::request& r) { return handleOpenSearch(w, r); },
      host::runsOn::workerPool);
}

host::task<void> openSearchHandler::handleOpenSearch(host::responseWriter& w,
                                                     const host::request& r) {
  if (r.method != "POST") {
    writeJSONError(w, 405, "method not allowed");
    co_return;
  }
  searchRequest req;
  if (!readJSONBody(w, r, req, searchRequestSpec())) co_return;
  if (req.Types) {
    const auto& known = allSearchTypes();
    for (const auto& t : req.Types->List) {
      if (std::find(known.begin(), known.end(), t) == known.end()) {
        writeJSONError(w, 400, "unknown search type: " + t);
        co_return;
      }
    }
    if (!req.Types->Logical.empty()) {
      // Only "AND" and "OR" can fold to these, so ASCII upper-casing decides as Go's would.
      const std::string upper = base::toUpperASCII(req.Types->Logical);
      if (upper == "AND") {
        writeJSONError(w, 400, "logical operator AND is not supported yet");
        co_return;
      }
      if (upper != "OR") {
        writeJSONError(w, 400, "unsupported logical operator: " + req.Types->Logical);
        co_return;
      }
    }
  }
  // Testing the level first avoids building the JSON of the types when debug logging is off. The
  // block must stay ahead of the search, which moves req away.
  if (host::logger().enabled(host::logLevel::debug)) {
    host::logger().debug(
        "open-search",
        {{"text", req.Text},
         {"types", host::rawJSON{req.Types ? typesRequestJSON(*req.Types) : std::string("null")}},
         {"favorite", req.Favorite}});
  }

  requestAuth auth = extractAuth(r);
  auto found = co_await engine_->search(r.ctx, std::move(auth), std::move(req));
  if (!found.ok()) {
    host::logger().error("open-search failed", {{"error", found.err()}});
    writeSearchError(w, found.err());
    co_return;
  }

  writeJSONHeader(w, 200);
  std::string part;
  base::jsonWriter jw(part);
  jw.beginObject();
  jw.key("dashboards");
  std::size_t total = 0;
  // The total is known only after the dashboards are written, so it follows them in the object.
  // When this returns false, nothing more is written, not even the closing brace.
  bool more = co_await writeDashboardsInParts(w, jw, part, *found, &total);
  if (!more) co_return;
  jw.key("total");
  jw.int64(static_cast<int64_t>(total));
  jw.endObject();
  part += '\n';
  w.write(std::move(part));
}

base::result<std::unique_ptr<openSearchHandler>> newOpenSearchHandler(const devConfig& cfg) {
  auto client = newHTTPClient(cfg);
  if (!client.ok()) return client.err();
  auto lumeno = newLumenoClient(cfg, *client);
  auto influx = newInfluxClient(cfg, *client);
  auto labels = newAnalyticsLabelResolver(std::move(lumeno), std::move(influx));
  auto grafana = newGrafanaClient(cfg, *client);
  return std::make_unique<openSearchHandler>(std::move(labels), std::move(grafana));
}

}  // namespace plugin
