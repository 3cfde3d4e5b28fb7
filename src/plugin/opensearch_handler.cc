#include "plugin/opensearch_handler.h"

#include <algorithm>
#include <string>

#include "base/json_reader.h"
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

namespace {

// Go's net/http reason phrases for the codes the current routes answer with.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

void writeJSONError(host::responseWriter& w, int status, std::string_view msg) {
  std::string body;
  base::jsonWriter json(body);
  json.beginObject();
  json.key("message");
  json.string(msg);
  json.key("status");
  json.string(reasonPhrase(status));
  json.endObject();
  body += '\n';

  w.header()["Content-Type"] = {"application/json"};
  w.writeHeader(status);
  w.write(std::move(body));
}

openSearchHandler::openSearchHandler(std::unique_ptr<labelResolver> labels,
                                     std::unique_ptr<grafanaClient> grafana)
    : labels_(std::move(labels)),
      grafana_(std::move(grafana)),
      engine(newSearchEngine(*labels_, *grafana_)) {}

openSearchHandler::~openSearchHandler() = default;

void openSearchHandler::RegisterRoutes(host::router& router) {
  router.handle("/v2/open-search", [this](host::responseWriter& w, const host::request& r) {
    return handleOpenSearch(w, r);
  });
}

host::task<void> openSearchHandler::handleOpenSearch(host::responseWriter& w,
                                                    const host::request& r) {
  if (r.method != "POST") {
    writeJSONError(w, 405, "method not allowed");
    co_return;
  }
  searchRequest req;
  if (base::error err =
          base::decodeJSONBody(r.body, base::maxBodyBytes, req, searchRequestSpec())) {
    if (err.as<base::bodyTooLargeError>() != nullptr) {
      writeJSONError(w, 413, "request body too large: " + err.text());
    } else {
      writeJSONError(w, 400, "invalid request body: " + err.text());
    }
    co_return;
  }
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
  host::logger().debug(
      "open-search",
      {{"text", req.Text},
       {"types", host::rawJSON{req.Types ? typesRequestJSON(*req.Types) : std::string("null")}},
       {"favorite", req.Favorite}});

  requestAuth auth = extractAuth(r);
  auto found = co_await engine->search(r.ctx, std::move(auth), std::move(req));
  if (!found.ok()) {
    base::error err = found.err();
    host::logger().error("open-search failed", {{"error", err}});
    if (const auto* up = err.as<upstreamHTTPError>();
        up != nullptr && (up->status == 401 || up->status == 403)) {
      writeJSONError(w, up->status, up->msg);
    } else {
      writeJSONError(w, 500, "search failed: " + err.text());
    }
    co_return;
  }

  w.header()["Content-Type"] = {"application/json"};
  w.writeHeader(200);
  std::string part;
  base::jsonWriter jw(part);
  jw.beginObject();
  jw.key("dashboards");
  bool more = co_await writeDashboardsInParts(w, jw, part, *found);
  if (!more) co_return;
  jw.key("total");
  jw.int64(static_cast<int64_t>(found->size()));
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
