// Filling label values into result links (dashboardSearch and applyTagValues). The input is
// NUL-separated: a selector byte, the link, then label values (one per tag of the search type,
// label set after label set). Checks that a filled Grafana link parses and carries each value
// as the last "var-<tag>" parameter, that results read back from JSON as written, that the
// type masks pick the same dashboards as matching the tags directly, and that a link parsed once
// per list fills exactly as parsing it for every result does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_support.h"
#include "plugin/dashboard_links.h"
#include "plugin/dashboard_match.h"
#include "plugin/dashboard_search.h"

namespace {

constexpr std::string_view searchTypeNames[] = {"ip", "service", "location", "monitoring_point",
                                                "protocol"};
constexpr std::string_view dashboardTypeNames[] = {"dash-db", "scene-db", "dash-folder"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = fuzz::splitAtNUL(data, size);
  if (parts.size() < 2 || parts[0].empty()) return 0;
  const auto selector = static_cast<unsigned char>(parts[0][0]);
  const std::string_view searchType = searchTypeNames[selector % 5];
  const std::string_view dashboardType = dashboardTypeNames[(selector / 5) % 3];
  const std::vector<plugin::Tag>& tags = plugin::tagsByType(searchType);

  plugin::Dashboard d;
  d.UID = "uid";
  d.Title = "Details";
  d.Type = dashboardType;
  d.URL = parts[1];
  for (const auto& t : tags) d.Tags.push_back("search-" + t);
  if (selector & 0x80) d.Tags.push_back("plain");

  std::vector<plugin::tagMap> sets;
  for (std::size_t i = 2; i + tags.size() <= parts.size() && sets.size() < 8; i += tags.size()) {
    plugin::tagMap set;
    for (std::size_t k = 0; k < tags.size(); ++k) set[tags[k]] = parts[i + k];
    sets.push_back(std::move(set));
  }
  const std::vector<plugin::Dashboard> list = {d};
  const std::vector<std::uint8_t> masks = {plugin::searchTypeMask(d)};
  std::vector<plugin::Dashboard> found = plugin::dashboardSearch(list, searchType, sets);
  fuzz::checkSameDashboards(plugin::dashboardSearch(list, searchType, sets, &masks), found,
                            "search with type masks");
  const std::vector<plugin::linkTemplate> links = {plugin::makeLinkTemplate(d)};
  fuzz::checkSameDashboards(plugin::dashboardSearch(list, searchType, sets, &masks, &links), found,
                            "search with the link parsed once");
  fuzz::checkedDashboardsJSON(found, "filled results");

  if (dashboardType != "dash-db" || found.empty()) return 0;
  fuzz::check(found.size() == sets.size(), "a parsed link gives one result per label set");
  // Go writes a few hosts it reads in a form it does not read back: raw non-ASCII bytes in an IPv6
  // zone ("[fe80::1%25\xdc]") come out %-escaped, which a zone refuses. A filled link is written
  // the same way, so it reads back only when the dashboard's own link does.
  base::result<base::url> own = base::parseURL(d.URL);
  if (!own.ok() || !base::parseURL(own->toString()).ok()) return 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    base::result<base::url> link = base::parseURL(found[i].URL);
    if (!link.ok()) fuzz::fail("a filled link does not parse: " + link.err().text(), found[i].URL);
    const base::queryValues values = base::parseQuery(link->rawQuery).values;
    for (const auto& [tag, value] : sets[i]) {
      const auto& got = values.values("var-" + tag);
      if (got.empty()) fuzz::fail("a filled link lacks var-" + tag, found[i].URL);
      fuzz::checkEqual(got.back(), value, "a filled link carries another value");
    }
  }
  return 0;
}
