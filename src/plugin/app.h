// The app instance: settings, route table and health check of one settings version.
//
// The host runtime calls `NewApp` once per version of the plugin settings. `NewApp` reads the
// settings into a `devConfig` (settings.h), builds the route handlers (each owning its own clients
// and caches), registers their routes on one exact-path router, and wraps that router in the host's
// HTTP adapter. After `NewApp` returns, an `App` is only read: many resource calls and health
// checks may run on it at once. The state that requests share lives in the handlers' caches,
// which carry their own locks.
//
//   host::serveApp(plugin::pluginID, version, plugin::NewApp);
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/context.h"
#include "host/http.h"
#include "host/plugin.h"
#include "plugin/route.h"

namespace plugin {

// The plugin identifier handed to the host runtime.
inline constexpr std::string_view pluginID = "ostrand-lumenodeck-app";

// One app instance. Thread-safe once constructed (it is never changed afterwards).
class App final : public host::instance {
 public:
  // Registers the routes of `handlers`, in list order, on a fresh router.
  explicit App(std::vector<std::unique_ptr<handler>> handlers);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Forwards the call unchanged to the HTTP adapter around the router.
  host::task<base::error> callResource(const host::context& ctx,
                                       const host::callResourceRequest& req,
                                       host::callResourceSender& sender) override;
  // Always OK "ok" with no details; contacts no upstream.
  host::checkHealthResult checkHealth(const host::context& ctx) override;
  // Nothing to do: caches and clients are released with the instance.
  void dispose() override {}

 private:
  void registerRoutes();

  // Declared before the router: the router's routes refer to the handlers.
  std::vector<std::unique_ptr<handler>> handlers_;
  host::router router_;
  host::httpAdapter adapter_;
};

// The instance factory. Fails only when an outbound HTTP client cannot be built
// ("failed to create HTTP client: <cause>").
base::result<std::unique_ptr<host::instance>> NewApp(const host::context& ctx,
                                                     const host::appInstanceSettings& settings);

}  // namespace plugin
