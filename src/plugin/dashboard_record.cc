#include "plugin/dashboard_record.h"

#include <algorithm>

#include "base/text.h"
#include "plugin/constants.h"

namespace plugin {

const base::jsonRecordSpec<JsonDashboard>& jsonDashboardSpec() {
  static const base::jsonRecordSpec<JsonDashboard> spec(
      "plugin.JsonDashboard",
      {
          base::jsonInt64<&JsonDashboard::ID>("id"),
          base::jsonString<&JsonDashboard::UID>("uid"),
          base::jsonString<&JsonDashboard::Title>("title"),
          base::jsonString<&JsonDashboard::URI>("uri"),
          base::jsonString<&JsonDashboard::URL>("url"),
          base::jsonString<&JsonDashboard::Slug>("slug"),
          base::jsonString<&JsonDashboard::Type>("type", "plugin.Type"),
          base::jsonStrings<&JsonDashboard::Tags>("tags"),
          base::jsonCustom<&JsonDashboard::IsStarred, readFlexibleBool>("isStarred"),
          base::jsonInt64<&JsonDashboard::FolderID>("folderId"),
          base::jsonString<&JsonDashboard::FolderUID>("folderUid"),
          base::jsonString<&JsonDashboard::FolderTitle>("folderTitle"),
          base::jsonString<&JsonDashboard::FolderURL>("folderUrl"),
          base::jsonInt64<&JsonDashboard::SortMeta>("sortMeta"),
      });
  return spec;
}

void readFlexibleBool(bool& out, std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  // Only "1" and "true" count, so ASCII folding decides as well as full lower-casing would.
  out = base::equalFoldASCII(raw, "1") || base::equalFoldASCII(raw, "true");
}

namespace {

// toDashboard of a JsonDashboard or of the dashboardHit that views one.
template <class Hit>
Dashboard dashboardOf(const Hit& hit) {
  Dashboard d;
  d.UID = hit.UID;
  d.Title = hit.Title;
  d.URL = hit.URL;
  d.Slug = hit.Slug;
  d.Type = hit.Type;
  d.Tags.assign(hit.Tags.begin(), hit.Tags.end());
  d.IsStarred = hit.IsStarred;
  d.FolderUID = hit.FolderUID;
  d.FolderTitle = hit.FolderTitle;
  d.FolderURL = hit.FolderURL;
  return d;
}

}  // namespace

Dashboard toDashboard(const JsonDashboard& jd) { return dashboardOf(jd); }

Dashboard toDashboard(const dashboardHit& hit) { return dashboardOf(hit); }

bool operator==(const dashboardHit& a, const dashboardHit& b) {
  return a.UID == b.UID && a.Title == b.Title && a.URL == b.URL && a.Slug == b.Slug &&
         a.Type == b.Type &&
         std::equal(a.Tags.begin(), a.Tags.end(), b.Tags.begin(), b.Tags.end()) &&
         a.IsStarred == b.IsStarred && a.FolderUID == b.FolderUID &&
         a.FolderTitle == b.FolderTitle && a.FolderURL == b.FolderURL;
}

const std::vector<Tag>& tagsByType(std::string_view searchType) {
  static const std::vector<Tag> none;
  const searchTypeInfo* t = findSearchType(searchType);
  return t != nullptr ? t->tags : none;
}

bool zeroSearchTags(const Dashboard& d) {
  return std::none_of(d.Tags.begin(), d.Tags.end(),
                      [](const std::string& t) { return t.starts_with(searchTagPrefix); });
}

void setQueryMatch(Dashboard& d, std::string_view searchType, const tagMap& labels) {
  if (labels.empty()) return;
  d.QueryMatchType = std::string(searchType);
  d.QueryMatchValues.clear();
  for (const auto& [k, v] : labels) d.QueryMatchValues.emplace(k, v);
}

bool tagsMatched(const Dashboard& d, const std::vector<Tag>& tags) {
  // Every wanted tag is present as a search tag...
  for (const auto& t : tags) {
    bool found = std::any_of(d.Tags.begin(), d.Tags.end(), [&t](const std::string& dt) {
      return dt.size() == searchTagPrefix.size() + t.size() && dt.starts_with(searchTagPrefix) &&
             std::string_view(dt).substr(searchTagPrefix.size()) == t;
    });
    if (!found) return false;
  }
  // ...and every search tag of the dashboard is a wanted one.
  for (const auto& dt : d.Tags) {
    if (!dt.starts_with(searchTagPrefix)) continue;
    std::string_view name = std::string_view(dt).substr(searchTagPrefix.size());
    if (std::find(tags.begin(), tags.end(), name) == tags.end()) return false;
  }
  return true;
}

}  // namespace plugin
