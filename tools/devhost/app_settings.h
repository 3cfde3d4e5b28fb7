// The app's settings as devhost keeps them while it stands in for Grafana: what the settings
// page reads and saves (GET/POST /api/plugins/<id>/settings, with Grafana's merge rules) and
// what every call to the plugin carries. A save gives the settings a new version
// (lastUpdatedMS), so the plugin builds a new instance for the next call, as under Grafana.
//
// `appSettingsStore` is thread-safe: the HTTP server's threads read snapshots while a save
// replaces them.
//
//   devhost::appSettingsStore store(settings);
//   auto err = store.update(body, nowMS);   // POST
//   std::string page = store.settingsJSON(pluginJSON);  // GET
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "devhost/devhost_lib.h"

namespace devhost {

// Applies a settings save as Grafana does: `jsonData` replaces the stored object (absent: {}),
// `enabled` and `pinned` are taken from the body (absent: false), `secureJsonData` is merged key
// by key and "" removes a secret; the version becomes `nowMS`, or one more than the last one if
// that is not later. Fails, changing nothing, when the body is not a JSON object with those
// types.
base::error applySettingsUpdate(hostSettings& s, bool& enabled, bool& pinned,
                                const std::string& body, int64_t nowMS);

// Grafana's answer to GET /api/plugins/<id>/settings: the fields of `pluginJSON` (plugin.json),
// Grafana's own ones (baseUrl, module), enabled, pinned, jsonData, and secureJsonFields naming
// each stored non-empty secret, never its value.
std::string pluginSettingsJSON(const hostSettings& s, bool enabled, bool pinned,
                               const std::string& pluginJSON);

// The plugin's version as Grafana takes it from plugin.json: `info.version`, or "" when
// `pluginJSON` holds none.
std::string pluginJSONVersion(const std::string& pluginJSON);

// window.grafanaBootData for the shell page: the signed-in user of `s` and Grafana's settings
// the plugin pages read.
std::string bootDataJSON(const hostSettings& s, const std::string& appURL);

class appSettingsStore {
 public:
  explicit appSettingsStore(hostSettings s) : settings_(std::move(s)) {}

  hostSettings snapshot() const ABSL_LOCKS_EXCLUDED(mu_);
  base::error update(const std::string& body, int64_t nowMS) ABSL_LOCKS_EXCLUDED(mu_);
  std::string settingsJSON(const std::string& pluginJSON) const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable absl::Mutex mu_;
  // State below is protected by mu_.
  hostSettings settings_ ABSL_GUARDED_BY(mu_);
  bool enabled_ ABSL_GUARDED_BY(mu_) = true;
  bool pinned_ ABSL_GUARDED_BY(mu_) = true;
};

}  // namespace devhost
