#include "plugin/app.h"

#include <utility>

#include "plugin/diagnostics_handler.h"
#include "plugin/opensearch_handler.h"
#include "plugin/search_handler.h"
#include "plugin/settings.h"
#include "plugin/v1/handler.h"
#include "plugin/version_handler.h"

namespace plugin {

App::App(std::vector<std::unique_ptr<handler>> handlers)
    : handlers_(std::move(handlers)),
      adapter_(
          [this](host::responseWriter& w, const host::request& r) { return router_.serve(w, r); }) {
  registerRoutes();
}

void App::registerRoutes() {
  for (const std::unique_ptr<handler>& h : handlers_) h->RegisterRoutes(router_);
}

host::task<base::error> App::callResource(const host::context& ctx,
                                          const host::callResourceRequest& req,
                                          host::callResourceSender& sender) {
  return adapter_.callResource(ctx, req, sender);
}

host::checkHealthResult App::checkHealth(const host::context& /*ctx*/) {
  host::checkHealthResult res;
  res.status = host::healthStatus::ok;
  res.message = "ok";
  return res;
}

base::result<std::unique_ptr<host::instance>> NewApp(const host::context& /*ctx*/,
                                                     const host::appInstanceSettings& settings) {
  const devConfig cfg = newDevConfig(settings.jsonData, settings.decryptedSecureJSONData);

  // Route handlers, in registration order. Each owns its clients and caches.
  std::vector<std::unique_ptr<handler>> handlers;
  // 1. legacy query-string routes ("/search", "/open-search")
  handlers.push_back(v1::NewHandler(maxResponseBytes(cfg)));
  // 2. open search ("/v2/open-search"), built from cfg; its error is returned unchanged
  auto openSearch = newOpenSearchHandler(cfg);
  if (!openSearch.ok()) return openSearch.err();
  handlers.push_back(std::move(*openSearch));
  // 3. exact search ("/v2/search"), built from cfg; its error is returned unchanged
  auto search = newSearchHandler(cfg);
  if (!search.ok()) return search.err();
  handlers.push_back(std::move(*search));
  // 4. version
  handlers.push_back(std::make_unique<versionHandler>());
  // 5. upstream checks for administrators ("/v2/diagnostics"); its error is returned unchanged
  auto diagnostics = newDiagnosticsHandler(cfg);
  if (!diagnostics.ok()) return diagnostics.err();
  handlers.push_back(std::move(*diagnostics));

  return std::unique_ptr<host::instance>(std::make_unique<App>(std::move(handlers)));
}

}  // namespace plugin
