// The plugin's built-in scene pages, the "scene-db" dashboards of the current routes.
// The table is immutable; every caller gets a private copy. Thread-safe.
#pragma once

#include <vector>

#include "plugin/dashboard_record.h"

namespace plugin {

// The nine built-in scene dashboards, in the order scene results appear.
const std::vector<Dashboard>& sceneDashboards();

// A fresh copy of sceneDashboards() the caller may change.
std::vector<Dashboard> getSceneDashboards();

}  // namespace plugin
