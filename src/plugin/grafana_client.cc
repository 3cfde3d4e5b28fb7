/*
 * Serves a caller's dashboard list from a cache and, on a miss, loads it from Grafana. The request
 * overload takes out the identity and hands it to the context overload, which derives the cache
 * key and passes a loader to the cache. That loader runs fetchDashboardsUncached, whose 200 body
 * goes through dashboardsFromGrafanaAnswer. Errors travel back through the same chain and are not
 * stored, so the next call after a failure tries Grafana again.
 */
#include "plugin/grafana_client.h"

#include <chrono>

#include "base/json_reader.h"
#include "base/url.h"
#include "host/log.h"
#include "plugin/constants.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

grafanaClient::grafanaClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient,
                             monotonicClock clock)
    : endpoint_{.baseURL = grafanaSearchURL(cfg),
                .http = std::move(httpClient),
                .config = cfg,
                .target = authTarget::grafana,
                .name = "grafana",
                .shownAs = "grafana API"},
      dashboardCache_(
          newPerUserCache<dashboardList>("grafana_dashboards", cacheTTL, std::move(clock))) {}

std::unique_ptr<grafanaClient> newGrafanaClient(const devConfig& cfg,
                                                std::shared_ptr<host::httpClient> httpClient) {
  return std::make_unique<grafanaClient>(cfg, std::move(httpClient));
}

host::task<base::result<std::shared_ptr<const dashboardList>>> grafanaClient::fetchDashboards(
    const host::request& req) {
  requestAuth auth = extractAuth(req);
  base::result<std::shared_ptr<const dashboardList>> got =
      co_await fetchDashboards(req.ctx, std::move(auth));
  co_return got;
}

host::task<base::result<std::shared_ptr<const dashboardList>>> grafanaClient::fetchDashboards(
    const host::context& ctx, requestAuth auth) {
  std::string key = authCacheKey(auth);
  // The key and the captured identity come from the same auth, so a list is stored under the
  // caller whose rights produced it. The request is bound to loadCtx, not ctx: other callers may
  // have joined this load, and it has to go on when the one that started it leaves.
  auto loader = [this, auth](const host::context& loadCtx) {
    return fetchDashboardsUncached(loadCtx, auth);
  };
  base::result<std::shared_ptr<const dashboardList>> got =
      co_await dashboardCache_->get(ctx, std::move(key), std::move(loader));
  co_return got;
}

host::task<base::result<dashboardList>> grafanaClient::fetchDashboardsUncached(
    const host::context& ctx, requestAuth auth) {
  base::queryValues query;
  query.set("type", "dash-db");
  const std::string address = endpoint_.baseURL + "?" + query.encode();
  host::logger().debug("Fetching dashboards from Grafana", {{"url", base::redactURL(address)}});

  // Every way out ends with the duration log: the exchange's own time as the event loop
  // measured it (zero when nothing was sent).
  std::chrono::steady_clock::duration elapsed{};
  // Holds a reference, so the destructor logs the value elapsed has on exit, not the zero it
  // starts with.
  struct durationLog {
    const std::chrono::steady_clock::duration& took;
    ~durationLog() { host::logger().debug("Grafana fetchDashboards", {{"ms", wholeMS(took)}}); }
  } logOnExit{elapsed};

  // A request that cannot be built (a bad port, say) fails before anything is sent, and counts
  // as a call without answer.
  if (auto parsed = base::parseURL(address); !parsed.ok()) {
    recordUpstreamCall(endpoint_.name, 0, elapsed);
    co_return parsed.err();
  }

  upstreamExchange got = co_await exchangeWithUpstream(endpoint_, ctx, address, auth);
  elapsed = got.elapsed;
  base::result<host::httpResponse>& resp = got.response;
  // Status 0 means no answer arrived. This test comes first because resp is also an error when a
  // status did arrive but the body could not be read, which the next check reports under its own
  // text.
  if (got.status == 0) {
    host::logger().error("Grafana API request failed", {{"error", resp.err()}});
    co_return base::wrapError("failed to fetch dashboards", resp.err());
  }
  if (!resp.ok()) co_return base::wrapError("failed to read response", resp.err());
  if (got.status != 200) co_return base::makeError<upstreamHTTPError>(got.status);

  // Has to live until the co_return operand is evaluated, since the decoding happens there.
  base::decodeDeadlineScope inTime(resp->deadline);
  co_return dashboardsFromGrafanaAnswer(std::move(resp->body));
}

base::result<dashboardList> dashboardsFromGrafanaAnswer(std::string body) {
  base::result<dashboardList> kept = decodeDashboards(std::move(body));
  if (!kept.ok()) return base::wrapError("failed to parse dashboard response", kept.err());
  return kept;
}

}  // namespace plugin
