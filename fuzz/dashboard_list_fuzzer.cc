// Grafana's search answer through the fast reader (simdjson, handing what it cannot read to the
// Go-compatible reader) and through the Go-compatible reader alone. The two must give the same
// hits or the same error text for every input, whether the answer is well formed or not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "plugin/dashboard_list.h"

namespace {

std::string describe(const plugin::dashboardHit& d) {
  std::string out;
  for (std::string_view s :
       {d.UID, d.Title, d.URL, d.Slug, d.Type, d.FolderUID, d.FolderTitle, d.FolderURL}) {
    out.append(s).push_back('|');
  }
  for (std::string_view t : d.Tags) out.append(t).push_back(',');
  out.push_back(d.IsStarred ? '*' : '-');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  base::result<plugin::dashboardList> fast = plugin::decodeDashboards(std::string(body));
  base::result<plugin::dashboardList> slow = plugin::decodeDashboardsGoReader(body);
  if (fast.ok() != slow.ok()) {
    fuzz::fail("the fast reader and the Go reader disagree on success",
               fast.ok() ? "ok" : fast.err().text(), slow.ok() ? "ok" : slow.err().text());
  }
  if (!fast.ok()) {
    fuzz::checkEqual(fast.err().text(), slow.err().text(), "error texts of the two readers");
    return 0;
  }
  if (fast->size() != slow->size()) {
    fuzz::fail("the two readers keep different numbers of hits", std::to_string(fast->size()),
               std::to_string(slow->size()));
  }
  for (std::size_t i = 0; i < fast->size(); ++i) {
    fuzz::checkEqual(describe((*fast)[i]), describe((*slow)[i]), "hit read by the two readers");
  }
  fuzz::check(*fast == *slow, "operator== of two lists with equal hits");
  return 0;
}
