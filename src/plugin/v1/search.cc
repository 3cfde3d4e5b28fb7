/*
 * Merges what two dashboard sources return for one search, and holds the rules that match tags and
 * split search values. Both repository searches await the sources one after the other and return
 * at the first error, dropping whatever was already collected. The difference between an absent
 * and a present but empty list is kept through every step, because it shows in the answer. No
 * state is changed here apart from the lists and the criteria copy of the running call.
 */
#include "plugin/v1/search.h"

#include <algorithm>
#include <utility>

namespace plugin::v1 {
namespace {

bool isSearchTag(std::string_view tag) { return tag.starts_with(searchTagPrefix); }

// An absent list adds nothing, so callers can pass a source's answer without checking it first.
void append(std::vector<Dashboard>& to, const dashboardList& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

}  // namespace

DashboardRepository NewSearchService(std::unique_ptr<const SearchService> jsonRepo,
                                     std::unique_ptr<const SearchService> sceneRepo) {
  return DashboardRepository(std::move(jsonRepo), std::move(sceneRepo));
}

// The order of the arguments matters for empty input: an absent `a` with an empty `b` gives an
// absent list, while an empty `a` with an absent `b` stays present and empty.
dashboardList joinResults(dashboardList a, const dashboardList& b) {
  if (!a) {
    if (!b || b->empty()) return std::nullopt;
    a.emplace();
  }
  append(*a, b);
  return a;
}

dashboardList keepStarred(dashboardList list) {
  if (list) {
    std::erase_if(*list, [](const Dashboard& d) { return !d.IsStarred; });
  }
  return list;
}

host::task<base::result<dashboardList>> DashboardRepository::Search(
    const host::request& r, const SearchCriteria& criteria) const {
  base::result<dashboardList> grafana = co_await jsonRepo_->Search(r, criteria);
  if (!grafana.ok()) co_return grafana.err();
  base::result<dashboardList> scenes = co_await sceneRepo_->Search(r, criteria);
  if (!scenes.ok()) co_return scenes.err();
  co_return joinResults(std::move(*scenes), *grafana);
}

// `criteria` is taken by value because the loop overwrites its type and values for each map entry,
// and the copy must live in the coroutine while a source reads it.
host::task<base::result<dashboardList>> DashboardRepository::OpenSearch(
    const host::request& r, SearchCriteria criteria, const openSearchMap& searchMap) const {
  dashboardList scenes;
  dashboardList grafana;
  if (searchMap.empty()) {
    base::result<dashboardList> s = co_await sceneRepo_->Search(r, criteria);
    if (!s.ok()) co_return s.err();
    base::result<dashboardList> g = co_await jsonRepo_->Search(r, criteria);
    if (!g.ok()) co_return g.err();
    scenes = std::move(*s);
    grafana = std::move(*g);
  } else {
    // Both lists start out present, so a typed search that finds nothing answers with an empty
    // list and not an absent one.
    scenes.emplace();
    grafana.emplace();
    // Entries are visited in the map's key order. Nothing removes duplicates: a dashboard returned
    // for two types is listed twice.
    for (const auto& [type, values] : searchMap) {
      criteria.SearchType = type;
      criteria.SearchValues = values;
      base::result<dashboardList> g = co_await jsonRepo_->Search(r, criteria);
      if (!g.ok()) co_return g.err();
      append(*grafana, *g);
      base::result<dashboardList> s = co_await sceneRepo_->Search(r, criteria);
      if (!s.ok()) co_return s.err();
      append(*scenes, *s);
    }
  }
  if (criteria.SearchFavorites) scenes = keepStarred(std::move(scenes));
  co_return joinResults(std::move(scenes), grafana);
}

bool tagsSatisfied(const std::vector<std::string>& dashboardTags,
                   std::span<const std::string_view> wanted) {
  return std::all_of(dashboardTags.begin(), dashboardTags.end(), [&](const std::string& tag) {
    return !isSearchTag(tag) || std::find(wanted.begin(), wanted.end(), tag) != wanted.end();
  });
}

// With no wanted tags the loop passes, and only dashboards without search tags match.
bool tagsMatch(const std::vector<std::string>& dashboardTags,
               std::span<const std::string_view> wanted) {
  for (std::string_view w : wanted) {
    if (std::find(dashboardTags.begin(), dashboardTags.end(), w) == dashboardTags.end()) {
      return false;
    }
  }
  return tagsSatisfied(dashboardTags, wanted);
}

// With two tags and "/" as separator, "a/b/c" gives "a" and "b/c", while "a" gives one part and is
// refused. Empty parts are kept, so "/b" gives "" and "b".
std::optional<std::vector<std::string>> searchValueParts(std::string_view type,
                                                         std::string_view value) {
  const size_t n = searchTypeTags(type).size();
  const std::string_view sep = searchTypeSeparators(type);
  std::vector<std::string> parts;
  // A type with one tag takes the value whole, even when it contains the separator. Several tags
  // without a separator also land in the other branch, where the single part fails the count check
  // below.
  if (!sep.empty() && n != 1) {
    // Cut from the left into at most n parts; the last keeps the rest.
    while (n > 0 && parts.size() + 1 < n) {
      const size_t at = value.find(sep);
      if (at == std::string_view::npos) break;
      parts.emplace_back(value.substr(0, at));
      value.remove_prefix(at + sep.size());
    }
    if (n > 0) parts.emplace_back(value);
  } else {
    parts.emplace_back(value);
  }
  if (parts.size() != n) return std::nullopt;
  return parts;
}

}  // namespace plugin::v1
