/*
 * Copies the caller's identity out of an incoming call into plain strings, then stamps it onto
 * outbound requests. applyRequestAuth picks one of two schemes by configuration: fixed Basic
 * credentials per target in dev mode, or forwarded identity headers otherwise.
 */
#include "plugin/resources.h"

namespace plugin {

requestAuth extractAuth(const host::request& req) {
  requestAuth auth;
  auth.idpType = req.header("X-Gate-Idp-Type");
  auth.grafanaID = req.header("X-Grafana-User-Id");
  if (const host::pluginContext* pc = req.ctx.plugin(); pc != nullptr && pc->user) {
    auth.externalID = pc->user->login;
    auth.displayName = pc->user->name;
    auth.grafanaRole = pc->user->role;
  }
  return auth;
}

std::string authCacheKey(const requestAuth& auth) {
  // No login is the empty key: every login is a non-empty text, so none can share it.
  return auth.externalID;
}

void applyRequestAuth(host::outboundRequest& req, const devConfig& cfg, const requestAuth& auth,
                      authTarget target) {
  if (cfg.DevMode) {
    if (target == authTarget::grafana) {
      req.auth = host::basicAuth{cfg.DevGrafanaUser, cfg.DevGrafanaPassword};
    } else {
      req.auth = host::basicAuth{cfg.LumenoUser, cfg.LumenoPassword};
    }
    return;
  }
  // The login gates the whole set: a call that carries only X-Grafana-User-Id, with no plugin
  // user, goes out without any identity header, even towards Grafana.
  if (auth.externalID.empty()) return;
  req.headers["X-Gate-External-Id"] = {auth.externalID};
  req.headers["X-Gate-Display-Name"] = {auth.displayName};
  if (target == authTarget::grafana && !auth.grafanaID.empty()) {
    req.headers["X-Grafana-User-Id"] = {auth.grafanaID};
  }
  req.headers["X-Gate-Grafana-Role"] = {auth.grafanaRole};
  req.headers["X-Gate-Idp-Type"] = {auth.idpType};
}

}  // namespace plugin
