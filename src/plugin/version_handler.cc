/*
 * Answers a version request by copying two fields of the request's plugin context into a small
 * JSON object, written by hand so that the key order is fixed.
 */
#include "plugin/version_handler.h"

#include "base/json_writer.h"
#include "plugin/route.h"

namespace plugin {

void versionHandler::RegisterRoutes(host::router& router) {
  router.handle("/version", host::syncHandler(handleVersion));
}

void handleVersion(host::responseWriter& w, const host::request& r) {
  if (r.method != "GET") {
    writeJSONError(w, 405, "method not allowed");
    // Without this return, a second answer would follow the 405.
    return;
  }
  versionResponse resp;
  if (const host::pluginContext* pc = r.ctx.plugin(); pc != nullptr) {
    resp.ID = pc->pluginID;
    resp.Version = pc->pluginVersion;
  }
  std::string body;
  base::jsonWriter json(body);
  json.beginObject();
  json.key("id");
  json.string(resp.ID);
  json.key("version");
  json.string(resp.Version);
  json.endObject();
  writeJSON(w, 200, std::move(body));
}

}  // namespace plugin
