// What the search routes share in writing their answers.
#pragma once

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "host/async.h"
#include "host/http.h"
#include "plugin/dashboards.h"

namespace plugin {

// Appends the JSON array of `list` through `json`, which writes into `part`, and sends `part`
// through `w` as one part of the answer whenever it reaches host::answerPartBytes, so a large
// answer keeps about one part in memory. The bytes are those of writeDashboards. The status and
// headers must be set before. False when the caller went away: write nothing more.
host::task<bool> writeDashboardsInParts(host::responseWriter& w, base::jsonWriter& json,
                                        std::string& part, const std::vector<Dashboard>& list);

}  // namespace plugin
