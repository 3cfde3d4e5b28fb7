/*
 * Turns the hit key table into a JSON reader spec, two conversions to `Dashboard` and an equality
 * test, and decides which dashboards carry a search type's tags. The table is checked while
 * compiling, then walked key by key with `if constexpr`, so each key yields code only for the
 * members it names. A hit is thus read through the spec, converted, and its tags then compared
 * with those of `tagsByType`. Nothing here changes shared state; the two function statics are
 * built on first use and only read afterwards.
 */
#include "plugin/dashboard_record.h"

#include <algorithm>

#include "base/text.h"
#include "plugin/constants.h"

namespace plugin {

namespace {

// Each key names one JsonDashboard member, and keeps its value only in members of the same kind.
constexpr bool wellFormed(const hitKey& k) {
  const int members =
      (k.number != nullptr) + (k.text != nullptr) + (k.texts != nullptr) + (k.flag != nullptr);
  // The last three lines tie each Dashboard member to a hit member of the same kind. The
  // conversions below rely on it: they test only the Dashboard pointer before they dereference the
  // other one.
  return members == 1 && (k.hitText == nullptr || k.text != nullptr) &&
         (k.hitTexts == nullptr || k.texts != nullptr) &&
         (k.hitFlag == nullptr || k.flag != nullptr) &&
         ((k.dashboardText != nullptr) == (k.hitText != nullptr)) &&
         ((k.dashboardTexts != nullptr) == (k.hitTexts != nullptr)) &&
         ((k.dashboardFlag != nullptr) == (k.hitFlag != nullptr));
}
static_assert(std::all_of(std::begin(hitKeys), std::end(hitKeys), wellFormed));
// A dashboardList keeps the strings of one array per hit, and keeps them.
static_assert(std::count_if(std::begin(hitKeys), std::end(hitKeys), [](const hitKey& k) {
                return k.texts != nullptr && k.hitTexts != nullptr;
              }) == 1);
// With the assertion above, this leaves exactly one array key, and that key is kept.
static_assert(std::count_if(std::begin(hitKeys), std::end(hitKeys),
                            [](const hitKey& k) { return k.texts != nullptr; }) == 1);

// `k` is a constant, so its member pointer can be a template argument and only the branch for its
// kind is instantiated. The final `else` needs no test because `wellFormed` has proved that
// exactly one kind is set.
template <std::size_t I>
base::jsonField<JsonDashboard> goField() {
  constexpr hitKey k = hitKeys[I];
  if constexpr (k.number != nullptr) {
    return base::jsonInt64<k.number>(k.name);
  } else if constexpr (k.text != nullptr) {
    return k.goType.empty() ? base::jsonString<k.text>(k.name)
                            : base::jsonString<k.text>(k.name, k.goType);
  } else if constexpr (k.texts != nullptr) {
    return base::jsonStrings<k.texts>(k.name);
  } else {
    return base::jsonCustom<k.flag, readFlexibleBool>(k.name);
  }
}

// The pack expands in index order, so the fields keep the table's order, on which the
// case-insensitive fallback depends.
template <std::size_t... I>
base::jsonRecordSpec<JsonDashboard> goSpec(std::index_sequence<I...> /*keys*/) {
  return base::jsonRecordSpec<JsonDashboard>("plugin.JsonDashboard", {goField<I>()...});
}

}  // namespace

const base::jsonRecordSpec<JsonDashboard>& jsonDashboardSpec() {
  static const base::jsonRecordSpec<JsonDashboard> spec =
      goSpec(std::make_index_sequence<hitKeyCount>{});
  return spec;
}

void readFlexibleBool(bool& out, std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  // Only "1" and "true" count, so ASCII folding decides as well as full lower-casing would.
  out = base::equalFoldASCII(raw, "1") || base::equalFoldASCII(raw, "true");
}

// Members that no key names, such as the query match, the parent and the description, keep their
// defaults.
Dashboard toDashboard(const JsonDashboard& jd) {
  Dashboard d;
  forEachHitKey([&](auto i) {
    constexpr hitKey k = hitKeys[i];
    if constexpr (k.dashboardText != nullptr) d.*k.dashboardText = jd.*k.text;
    if constexpr (k.dashboardTexts != nullptr) d.*k.dashboardTexts = jd.*k.texts;
    if constexpr (k.dashboardFlag != nullptr) d.*k.dashboardFlag = jd.*k.flag;
  });
  return d;
}

// Copies the viewed text into owned strings, so the result may outlive the list behind the hit.
Dashboard toDashboard(const dashboardHit& hit) {
  Dashboard d;
  forEachHitKey([&](auto i) {
    constexpr hitKey k = hitKeys[i];
    if constexpr (k.dashboardText != nullptr) d.*k.dashboardText = hit.*k.hitText;
    if constexpr (k.dashboardTexts != nullptr) {
      (d.*k.dashboardTexts).assign((hit.*k.hitTexts).begin(), (hit.*k.hitTexts).end());
    }
    if constexpr (k.dashboardFlag != nullptr) d.*k.dashboardFlag = hit.*k.hitFlag;
  });
  return d;
}

bool operator==(const dashboardHit& a, const dashboardHit& b) {
  bool same = true;
  forEachHitKey([&](auto i) {
    constexpr hitKey k = hitKeys[i];
    if constexpr (k.hitText != nullptr) same = same && a.*k.hitText == b.*k.hitText;
    if constexpr (k.hitTexts != nullptr) {
      // Compares lengths as well as contents, since both ends are given. The views are compared by
      // text, so hits from different lists can be equal.
      same = same && std::equal((a.*k.hitTexts).begin(), (a.*k.hitTexts).end(),
                                (b.*k.hitTexts).begin(), (b.*k.hitTexts).end());
    }
    if constexpr (k.hitFlag != nullptr) same = same && a.*k.hitFlag == b.*k.hitFlag;
  });
  return same;
}

const std::vector<Tag>& tagsByType(std::string_view searchType) {
  // Static, so that the returned reference stays valid for an unknown type.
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
  // `emplace` keeps an existing key's value, so without this an earlier match would survive.
  d.QueryMatchValues.clear();
  for (const auto& [k, v] : labels) d.QueryMatchValues.emplace(k, v);
}

// For the wanted tag "service", the tags "search-service" and "prod" match, while adding
// "search-ip" fails in the second loop. With no wanted tags, it is true just when the dashboard
// has no search tags.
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
