// The exact label search route, "/v2/search".
//
// The caller names a label type and the values (and optionally dashboard UIDs); the answer is the
// details dashboard of that type (or the named dashboards, or all with ["all"]) once per value,
// with the values filled into the links. The handler owns its own HTTP client and Grafana client
// (with its own per-user dashboard cache). Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "host/http.h"
#include "plugin/dashboard_list.h"
#include "plugin/dashboard_matcher.h"
#include "plugin/grafana_client.h"
#include "plugin/route.h"
#include "plugin/settings.h"

namespace plugin {

// The body of "/v2/search".
struct exactSearchRequest {
  SearchType Type;                         // "type"
  std::vector<std::string> DashboardUIDs;  // "dashboardUIDs"
  std::string Labels;                      // "labels", raw JSON; empty when the key is missing
};

// How the body is read (keys "type", "dashboardUIDs", "labels").
const base::jsonRecordSpec<exactSearchRequest>& exactSearchRequestSpec();

struct protocolLabel {
  std::string Transport;  // "transport"
  std::string Protocol;   // "protocol"
};

// The label sets of an exact search as the request gives them, one value per tag and set, so
// that a long list costs no more than its values: set j holds tags[k] = values[j * tags.size()
// + k] for each k.
class exactLabels final : public labelSetList {
 public:
  std::vector<Tag> tags;
  std::vector<std::string> values;

  std::size_t size() const override { return tags.empty() ? 0 : values.size() / tags.size(); }
  // Set j, made in `scratch` (which must hold nothing but this list's sets).
  const tagMap& at(std::size_t j, tagMap& scratch) const override;
};

// The label sets of the request, or an error whose text is the 400 message.
base::result<exactLabels> parseLabels(const exactSearchRequest& req);

// The UIDs an exact search may answer with; empty means every dashboard.
std::vector<std::string> targetUIDs(const exactSearchRequest& req);

// (Grafana targets, scene targets) of the request: the dashboards of each list whose UID is one of
// targetUIDs(req) (all when that is empty), in list order.
std::pair<std::vector<Dashboard>, std::vector<Dashboard>> targetDashboards(
    const dashboardList& grafana, const std::vector<Dashboard>& scene,
    const exactSearchRequest& req);

class searchHandler final : public handler {
 public:
  explicit searchHandler(std::unique_ptr<grafanaClient> grafana) : grafana_(std::move(grafana)) {}

  void RegisterRoutes(host::router& router) override;
  host::task<void> handleSearch(host::responseWriter& w, const host::request& r);

 private:
  std::unique_ptr<grafanaClient> grafana_;
};

base::result<std::unique_ptr<searchHandler>> newSearchHandler(const devConfig& cfg);

}  // namespace plugin
