// The open-search engine: resolves a typed text to label sets per label type while fetching the
// caller's dashboards, then matches titles, IP addresses and label sets against the scene pages
// and the Grafana dashboards. Results: all scene matches before all Grafana matches, then by the
// order of the type list, the dashboard list and the label sets.
//
// The dashboard fetch and one lookup per distinct label type run side by side as coroutines (no
// thread waits on them); a failed fetch cancels the lookups, and the search ends only once all of
// them have. A type named several times is looked up once; its results repeat in the answer.
//
// One engine per app instance, shared by all requests; read-only after construction.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/text_index.h"
#include "host/async.h"
#include "host/context.h"
#include "plugin/analytics_labels.h"
#include "plugin/dashboard_json.h"
#include "plugin/dashboard_links.h"
#include "plugin/grafana_client.h"
#include "plugin/label_cache.h"
#include "plugin/route.h"

namespace plugin {

struct typesRequest {
  std::vector<SearchType> List;  // "list"
  std::string Logical;           // "logical"
};

// The open-search query, also the JSON body of "/v2/open-search".
struct searchRequest {
  std::string Text;                   // "text", used exactly as received
  std::optional<typesRequest> Types;  // "types"; absent or null: none given
  bool Favorite = false;              // "favorite"
};

const base::jsonRecordSpec<searchRequest>& searchRequestSpec();
// The types record as a JSON object ({"list":[...],"logical":"..."}), for logs.
std::string typesRequestJSON(const typesRequest& t);

// What a search found, given one result at a time in answer order and never held all at once,
// so that a large answer costs about one result's memory as it is written. The results point into
// the dashboard lists and label sets this record keeps. Belongs to one request.
class searchResults final : public matchSource {
 public:
  // The next result into `m`; false when all were given. `m` stays valid until the next call.
  bool next(dashboardMatch& m) override;
  // How many results there are at most, of those not given yet.
  std::size_t bound() const override;

 private:
  friend class searchEngine;
  struct state;
  std::shared_ptr<state> state_;
};

class searchEngine {
 public:
  // Both are borrowed and must outlive the engine.
  searchEngine(analyticsLabelResolver& labels, grafanaClient& grafana)
      : labels_(labels), grafana_(grafana) {}

  // The results, or the error of the dashboard fetch ("failed to fetch dashboards: ..."). Upstream
  // calls carry `auth` and are bound to `ctx`.
  host::task<base::result<searchResults>> search(const host::context& ctx, requestAuth auth,
                                                 searchRequest q);

 private:
  // A dashboard list (a cached Grafana list, or the scene pages) as results, with the parts
  // worked out once per list.
  struct resultList {
    std::vector<Dashboard> dashboards;
    base::textIndex lowerTitles;          // toLowerUnicode of each title
    std::vector<std::uint8_t> typeMasks;  // searchTypeMask of each
    std::vector<linkTemplate> links;      // makeLinkTemplate of each
    std::vector<dashboardJSON> written;   // writeDashboardParts of each
  };
  // `list` as results, converted once per cached list and shared by the calls that use it.
  std::shared_ptr<const resultList> converted(const std::shared_ptr<const dashboardList>& list);
  // The scene pages as results; built once.
  static const resultList& scenes();
  // Appends d to `results`, with its parts.
  static void addResult(resultList& results, Dashboard d);

  analyticsLabelResolver& labels_;
  grafanaClient& grafana_;

  // The most converted lists kept: as many as the Grafana client's cache holds lists, so that
  // every user whose list is cached finds it converted.
  static constexpr std::size_t memoCapacity = 10;
  static_assert(memoCapacity >= perUserCapacity, "a cached list would be converted again");

  absl::Mutex memoMu_;
  // State below is protected by memoMu_: the last `memoCapacity` lists converted, each with the
  // cached list it came from.
  std::vector<std::pair<std::weak_ptr<const dashboardList>, std::shared_ptr<const resultList>>>
      memo_ ABSL_GUARDED_BY(memoMu_);
  std::size_t memoNext_ ABSL_GUARDED_BY(memoMu_) = 0;
};

std::unique_ptr<searchEngine> newSearchEngine(analyticsLabelResolver& labels,
                                              grafanaClient& grafana);

}  // namespace plugin
