// The "/version" route: the plugin's identifier and version as the calling Grafana reports them.
// Stateless and thread-safe.
#pragma once

#include <string>

#include "host/http.h"
#include "plugin/route.h"

namespace plugin {

// The body of "/version": {"id":...,"version":...}, both keys always written.
struct versionResponse {
  std::string ID;
  std::string Version;
};

class versionHandler final : public handler {
 public:
  // "/version" -> handleVersion.
  void RegisterRoutes(host::router& router) override;
};

// GET only (exact case; anything else is 405 through writeJSONError). Reads the plugin id and
// version from the request's plugin context; both are empty without one.
void handleVersion(host::responseWriter& w, const host::request& r);

}  // namespace plugin
