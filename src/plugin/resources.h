// The caller's identity: how it is read from an incoming resource call, the per-user cache key,
// and the one rule by which every outbound client of the current routes forwards it.
//
// A `requestAuth` is a plain immutable value; copy it freely into work on other threads or into
// cache loads. Everything here is pure and thread-safe.
//
//   requestAuth auth = extractAuth(req);
//   host::outboundRequest out{.url = grafanaSearchURL(cfg) + "?type=dash-db"};
//   applyRequestAuth(out, cfg, auth, authTarget::grafana);
#pragma once

#include <string>

#include "host/http.h"
#include "host/http_client.h"
#include "plugin/settings.h"

namespace plugin {

struct requestAuth {
  std::string externalID;   // user login
  std::string displayName;  // user name
  std::string grafanaID;    // header "X-Grafana-User-Id"
  std::string grafanaRole;  // user role
  std::string idpType;      // header "X-Gate-Idp-Type"
};

// Reads the two identity headers (first value) and the plugin context's user. Missing parts
// give empty fields.
requestAuth extractAuth(const host::request& req);

// The per-user cache key: `externalID`. Calls without a login share the empty key, which no
// login can equal (a user whose login is "_dev" has a cache of its own).
std::string authCacheKey(const requestAuth& auth);

// Which upstream an outbound request goes to. InfluxDB is reached with the analytics server's
// credentials, so it counts as `lumeno` here.
enum class authTarget { grafana, lumeno };

// Applies the forwarding rule to `req`:
// - dev mode: HTTP Basic auth (Grafana: DevGrafanaUser/DevGrafanaPassword; otherwise
//   LumenoUser/LumenoPassword), even when empty, and no identity headers;
// - otherwise, with a login: "X-Gate-External-Id", "X-Gate-Display-Name", "X-Grafana-User-Id"
//   (Grafana only, and only when non-empty), "X-Gate-Grafana-Role", "X-Gate-Idp-Type", each
//   replacing any earlier value;
// - otherwise: nothing.
void applyRequestAuth(host::outboundRequest& req, const devConfig& cfg, const requestAuth& auth,
                      authTarget target);

}  // namespace plugin
