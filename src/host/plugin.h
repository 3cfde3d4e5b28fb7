// The plugin runtime: what Grafana's Go SDK gives a Go plugin, for this process.
//
// `serveApp` checks the go-plugin magic cookie, serves the plugin protocol (plaintext gRPC on a
// unix socket), prints the handshake line, and manages app instances: one per plugin id and org,
// built with the factory once per settings version (a change of lastUpdatedMS or grafanaConfig
// builds a new one). Concurrent first calls build one instance; a replaced instance is released
// once its in-flight calls end, and `dispose` is called on it. A factory error reaches the
// caller as an error answer and is not cached.
//
// The environment variable GF_PLUGIN_LOG_LEVEL (the key `log_level` of the plugin's section in
// grafana.ini) sets the least level of the log lines: trace, debug (the default), info, warn or
// error. An unknown value is logged at Warn and leaves the default.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http.h"

namespace host {

enum class healthStatus { unknown = 0, ok = 1, error = 2 };

struct checkHealthResult {
  healthStatus status = healthStatus::unknown;
  std::string message;
  std::string jsonDetails;  // empty, or a JSON object
};

// One app instance. Called from many threads at once.
class instance {
 public:
  virtual ~instance() = default;
  // `ctx` carries the call's cancellation; `req.plugin` its plugin context. A coroutine: it runs
  // on the thread that receives calls until it first waits, and holds no thread while it waits.
  // `ctx`, `req` and `sender` outlive the task.
  virtual task<base::error> callResource(const context& ctx, const callResourceRequest& req,
                                         callResourceSender& sender) = 0;
  virtual checkHealthResult checkHealth(const context& ctx) = 0;
  // Called once, after the last call on a replaced instance has ended.
  virtual void dispose() = 0;
};

using instanceFactory = std::function<base::result<std::unique_ptr<instance>>(
    const context& ctx, const appInstanceSettings& settings)>;

// Serves until Grafana stops the process (Shutdown or SIGTERM). Returns an error when serving
// fails. Exits the process with status 1 itself, without touching stdout, when the magic cookie
// is missing or wrong.
// `version` is logged once, when the server is up.
base::error serveApp(const std::string& pluginID, std::string_view version,
                     instanceFactory factory);

}  // namespace host
