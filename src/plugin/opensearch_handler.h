// The type-ahead search route "/v2/open-search".
//
// `newOpenSearchHandler` wires the route's own parts: one outbound HTTP client shared by the
// analytics server client, the InfluxDB client and a Grafana client with its own per-user
// dashboard cache; the label resolver registry with its caches; and the engine. The handler checks
// the request and answers {"dashboards": [...], "total": n}. Read-only after construction;
// thread-safe.
#pragma once

#include <memory>

#include "base/error.h"
#include "host/http.h"
#include "plugin/route.h"
#include "plugin/search.h"
#include "plugin/settings.h"

namespace plugin {

class analyticsLabelResolver;
class grafanaClient;

class openSearchHandler final : public handler {
 public:
  // Owns the parts the engine borrows.
  openSearchHandler(std::unique_ptr<analyticsLabelResolver> labels,
                    std::unique_ptr<grafanaClient> grafana);
  ~openSearchHandler() override;

  void RegisterRoutes(host::router& router) override;
  host::task<void> handleOpenSearch(host::responseWriter& w, const host::request& r);

 private:
  std::unique_ptr<analyticsLabelResolver> labels_;
  std::unique_ptr<grafanaClient> grafana_;
  std::unique_ptr<searchEngine> engine_;
};

base::result<std::unique_ptr<openSearchHandler>> newOpenSearchHandler(const devConfig& cfg);

}  // namespace plugin
