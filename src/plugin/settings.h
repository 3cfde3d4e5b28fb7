// The plugin settings of one instance and what is derived from them alone: the outbound HTTP
// client and the upstream base addresses.
//
// `newDevConfig` reads the settings once per settings version; every client then copies the
// record by value, so a `devConfig` is never shared between threads while it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/http_client.h"

namespace plugin {

// The plugin settings, read once per instance and copied by value into every client.
struct devConfig {
  bool DevMode = false;            // "devMode"
  std::string LumenoURL;           // "lumenoURL": analytics base address in dev mode
  std::string LumenoUser;          // "lumenoUser"
  std::string LumenoPassword;      // secure "lumenoPassword"
  std::string GrafanaPort;         // "grafanaPort": text, empty means "3000"
  std::string DevGrafanaUser;      // "devGrafanaUser"; no built-in default
  std::string DevGrafanaPassword;  // secure "devGrafanaPassword"; no built-in default
  bool TLSSkipVerify = false;      // "tlsSkipVerify"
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

}  // namespace plugin
