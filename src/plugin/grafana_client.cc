#include "plugin/grafana_client.h"

#include <chrono>

#include "base/json.h"
#include "base/url.h"
#include "host/log.h"
#include "plugin/constants.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

grafanaClient::grafanaClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient,
                             monotonicClock clock)
    : httpClient_(std::move(httpClient)),
      config_(cfg),
      baseURL_(grafanaSearchURL(cfg)),
      dashboardCache_(newPerUserCache<dashboardList>("grafana_dashboards", perUserCapacity,
                                                     cacheTTL, std::move(clock))) {}

std::unique_ptr<grafanaClient> newGrafanaClient(const devConfig& cfg,
                                                std::shared_ptr<host::httpClient> httpClient) {
  return std::make_unique<grafanaClient>(cfg, std::move(httpClient));
}

base::result<std::shared_ptr<const dashboardList>> grafanaClient::fetchDashboards(
    const host::request& req) {
  return fetchDashboards(req.ctx, extractAuth(req));
}

base::result<std::shared_ptr<const dashboardList>> grafanaClient::fetchDashboards(
    const host::context& ctx, const requestAuth& auth) {
  return dashboardCache_->get(authCacheKey(auth),
                              [&]() { return fetchDashboardsUncached(ctx, auth); });
}

base::result<dashboardList> grafanaClient::fetchDashboardsUncached(const host::context& ctx,
                                                                   const requestAuth& auth) {
  const auto start = std::chrono::steady_clock::now();
  base::queryValues query;
  query.set("type", "dash-db");
  const std::string address = baseURL_ + "?" + query.encode();
  host::logger().debug("Fetching dashboards from Grafana", {{"url", host::redactURL(address)}});

  int status = 0;  // no answer yet
  struct durationLog {
    std::chrono::steady_clock::time_point start;
    int& outcome;
    ~durationLog() {
      recordUpstreamCall("grafana", outcome, start);
      host::logger().debug("Grafana fetchDashboards", {{"ms", elapsedMS(start)}});
    }
  } logOnExit{start, status};

  // A request that cannot be built (a bad port, say) fails before anything is sent.
  if (auto parsed = base::parseURL(address); !parsed.ok()) return parsed.err();

  host::outboundRequest out;
  out.url = address;
  applyRequestAuth(out, config_, auth, authTarget::grafana);

  base::result<host::httpResponse> resp = httpClient_->send(ctx, out);
  status = answerStatus(resp);
  if (!resp.ok()) {
    if (status != 0) return base::wrapError("failed to read response", resp.err());
    host::logger().error("Grafana API request failed", {{"error", resp.err()}});
    return base::wrapError("failed to fetch dashboards", resp.err());
  }
  if (resp->status != 200) return base::makeError<upstreamHTTPError>(resp->status);

  base::decodeDeadlineScope inTime(resp->deadline);
  dashboardList all;
  if (base::error err =
          base::unmarshalJSONArray(resp->body, all, jsonDashboardSpec(), "[]plugin.JsonDashboard")) {
    return base::wrapError("failed to parse dashboard response", err);
  }
  dashboardList kept;
  kept.reserve(all.size());
  for (auto& d : all) {
    if (!isExcludedDashboardUID(d.UID)) kept.push_back(std::move(d));
  }
  return kept;
}

}  // namespace plugin
