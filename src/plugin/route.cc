#include "plugin/route.h"

#include <utility>

namespace plugin {

host::task<bool> writeDashboardsInParts(host::responseWriter& w, base::jsonWriter& json,
                                        std::string& part, const std::vector<Dashboard>& list) {
  json.beginArray();
  for (const Dashboard& d : list) {
    writeDashboard(json, d);
    if (part.size() >= host::answerPartBytes) {
      w.write(std::move(part));
      part.clear();  // `json` goes on writing into it
      bool more = co_await w.flush();
      if (!more) co_return false;
    }
  }
  json.endArray();
  co_return true;
}

}  // namespace plugin
