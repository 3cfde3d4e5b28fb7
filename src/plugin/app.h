// The app instance: settings, route table and health check of one settings version.
//
// The host runtime calls `NewApp` once per version of the plugin settings. `NewApp` reads the
// settings into a `devConfig`, builds the route handlers (each owning its own clients and
// caches), registers their routes on one exact-path router, and wraps that router in the host's
// HTTP adapter. After `NewApp` returns, an `App` is only read: many resource calls and health
// checks may run on it at once. The state that requests share lives in the handlers' caches,
// which carry their own locks.
//
//   host::serveApp(plugin::pluginID, version, plugin::NewApp);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/context.h"
#include "host/http.h"
#include "host/http_client.h"
#include "host/plugin.h"

namespace plugin {

// The plugin identifier handed to the host runtime.
inline constexpr std::string_view pluginID = "ostrand-lumenodeck-app";

// A route handler: adds its paths to the router. The router keeps references to the handler,
// so the handler must outlive the router (`App` owns both).
class handler {
 public:
  virtual ~handler() = default;
  virtual void RegisterRoutes(host::router& router) = 0;
};

// The plugin settings, read once per instance and copied by value into every client.
struct devConfig {
  bool DevMode = false;             // "devMode"
  std::string LumenoURL;            // "lumenoURL": analytics base address in dev mode
  std::string LumenoUser;           // "lumenoUser"
  std::string LumenoPassword;       // secure "lumenoPassword"
  std::string GrafanaPort;          // "grafanaPort": text, empty means "3000"
  std::string DevGrafanaUser;       // "devGrafanaUser"; no built-in default
  std::string DevGrafanaPassword;   // secure "devGrafanaPassword"; no built-in default
  bool TLSSkipVerify = false;       // "tlsSkipVerify"
  // "maxResponseMB": the largest upstream answer read, in MiB. Raises the 32 MiB default only.
  int64_t MaxResponseMB = 0;
};

// The cap on upstream answers that the settings give: 32 MiB, or `MaxResponseMB` when larger.
std::size_t maxResponseBytes(const devConfig& cfg);

// Reads the settings JSON (possibly empty) and the secure settings. Never fails: unreadable JSON
// is logged at Warn ("failed to parse app plugin JSONData") and every key not read keeps its
// default; a key holding a value of the wrong JSON type keeps its default while the other keys
// are still read.
devConfig newDevConfig(std::string_view jsonData,
                       const std::map<std::string, std::string>& secureJSONData);

// The outbound HTTP client of the current routes: 10 s overall limit per request, TLS
// verification unless `TLSSkipVerify`, answers capped at `maxResponseBytes`, bodies of answers
// other than 200 left unread. On failure: "failed to create HTTP client: <cause>", the
// cause reachable with as<T>().
base::result<std::shared_ptr<host::httpClient>> newHTTPClient(const devConfig& cfg);

// Upstream base addresses. Joins are plain concatenation, without any slash normalisation.
// Analytics server: "http://127.0.0.1:8080", or `LumenoURL` unchanged in dev mode.
std::string lumenoBaseURL(const devConfig& cfg);
// InfluxDB: "http://127.0.0.1:8086", or `LumenoURL` + "/influxdb" in dev mode.
std::string influxBaseURL(const devConfig& cfg);
// Grafana's dashboard search, in both modes: "http://127.0.0.1:<GrafanaPort or 3000>/api/search".
std::string grafanaSearchURL(const devConfig& cfg);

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

  // The route handlers, in registration order: legacy, open search, search, version.
  const std::vector<std::unique_ptr<handler>>& handlers() const { return handlers_; }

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
