// The query string of the legacy routes "/search" and "/open-search", run through the real
// handler with the real scene search and Grafana's part answered from a fixed list (the address
// it would ask is built all the same). Checks that both answers and the logged criteria are
// canonical JSON.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/url.h"
#include "fuzz_support.h"
#include "host/async.h"
#include "host/log.h"
#include "plugin/v1/handler.h"
#include "plugin/v1/json_search.h"
#include "plugin/v1/scene_search.h"

namespace {

namespace v1 = plugin::v1;

// Grafana's search as the legacy source runs it, minus the request: the address is built and
// the fixed entries are filtered and filled with the search values.
class fixedGrafanaSearch final : public v1::SearchService {
 public:
  fixedGrafanaSearch()
      : api_(v1::NewJsonDashboardSearch([](host::httpClientOptions) {
          return base::result<std::shared_ptr<host::httpClient>>(
              base::newError("no requests while fuzzing"));
        })) {
    auto got = v1::decodeJsonDashboards(fuzz::grafanaFixtureJSON());
    if (!got.ok()) fuzz::fail("fixture does not decode: " + got.err().text());
    entries_ = std::move(*got);
  }

  host::task<base::result<v1::dashboardList>> Search(
      const host::request&, const v1::SearchCriteria& criteria) const override {
    const std::string address = api_->searchURL(criteria);
    fuzz::check(address.starts_with(v1::GRAFANA_SEARCH_API),
                "the legacy search asks Grafana's fixed address");
    co_return v1::applySearchValues(entries_, criteria.SearchType, criteria.SearchValues);
  }

 private:
  std::unique_ptr<v1::JsonDashboardSearch> api_;
  std::vector<v1::JsonDashboard> entries_;
};

const v1::V1Handler& handler() {
  static const v1::V1Handler h(
      v1::NewSearchService(std::make_unique<fixedGrafanaSearch>(),
                           v1::NewSceneDashboardSearch(v1::builtinSceneDashboards())));
  return h;
}

void checkAnswer(const fuzz::recorder& w, const char* route) {
  if (w.status != 200) fuzz::fail(std::string(route) + " did not answer 200", w.body);
  fuzz::checkCanonicalJSON(w.body, route);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  host::request r;
  r.method = "GET";
  r.rawQuery.assign(reinterpret_cast<const char*>(data), size);

  r.path = "/search";
  fuzz::recorder search;
  host::syncWait(handler().handleSearch(search, r));
  checkAnswer(search, "/search");

  r.path = "/open-search";
  fuzz::recorder open;
  host::syncWait(handler().handleOpenSearch(open, r));
  checkAnswer(open, "/open-search");

  base::result<v1::SearchCriteria> criteria = v1::parseSearchCriteria(r);
  fuzz::check(criteria.ok(), "query criteria never fail");
  fuzz::checkCanonicalJSON(
      host::log::format(
          host::logLevel::error, "OpenSearch failed",
          {{"criteria", host::rawJSON{v1::criteriaJSON(*criteria)}},
           {"searchMap", host::rawJSON{v1::searchMapJSON(v1::parseOpenSearchCriteria(r))}}}),
      "log line");
  return 0;
}
