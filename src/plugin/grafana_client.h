// The client of Grafana's dashboard search API for the current routes.
//
// `fetchDashboards` returns the dashboards the calling user may see, in Grafana's order, without
// the excluded UIDs, from a per-user cache (`perUserCapacity` users, `cacheTTL` each). A miss
// makes one GET of "<base>/api/search?type=dash-db" with the caller's identity forwarded, sent
// and counted as every upstream GET is (upstream_endpoint.h). A non-200 answer is an
// `upstreamHTTPError` that the routes find inside wrapped errors (401 and 403 are passed on).
//
// Each route handler owns one client; the client is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http.h"
#include "host/http_client.h"
#include "plugin/dashboard_list.h"
#include "plugin/label_cache.h"
#include "plugin/resources.h"
#include "plugin/settings.h"
#include "plugin/upstream_endpoint.h"

namespace plugin {

// Grafana answered with a status other than 200.
class upstreamHTTPError final : public base::errorNode {
 public:
  explicit upstreamHTTPError(int s)
      : status(s), msg("grafana API returned status " + std::to_string(s)) {}
  std::string text() const override { return msg; }

  int status;
  std::string msg;
};

class grafanaClient {
 public:
  grafanaClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient,
                monotonicClock clock = std::chrono::steady_clock::now);

  // The caller's dashboards (shared with the cache: read only), or the error of the load. A warm
  // cache answers without suspending.
  host::task<base::result<std::shared_ptr<const dashboardList>>> fetchDashboards(
      const host::request& req);
  // The same for an identity already taken from the request, bound to `ctx`.
  host::task<base::result<std::shared_ptr<const dashboardList>>> fetchDashboards(
      const host::context& ctx, requestAuth auth);

 private:
  // One request to Grafana, no cache: the cache's loader.
  host::task<base::result<dashboardList>> fetchDashboardsUncached(const host::context& ctx,
                                                                  requestAuth auth);

  upstreamEndpoint endpoint_;  // the search address as its base
  std::unique_ptr<perUserCache<dashboardList>> dashboardCache_;
};

std::unique_ptr<grafanaClient> newGrafanaClient(const devConfig& cfg,
                                                std::shared_ptr<host::httpClient> httpClient);

// The dashboards of a 200 answer's body, in Grafana's order, without the excluded UIDs, or
// "failed to parse dashboard response: <cause>". What `fetchDashboardsUncached` does after the
// GET.
base::result<dashboardList> dashboardsFromGrafanaAnswer(std::string body);

}  // namespace plugin
