// A search result that refers to a dashboard of a list instead of copying it (`dashboardMatch`),
// and the type masks that tell, once per list, which label search types a dashboard fits.
//
// A match points to its dashboard, label set, link template and pre-written parts, and is valid as
// long as they are. It is a plain value: the thread that fills it (a dashboardMatcher,
// dashboard_matcher.h) writes it (dashboard_json.h); what it points to is only read. The mask
// functions are pure and thread-safe.
//
//   std::uint8_t mask = searchTypeMask(d);
//   bool fitsService = (mask >> searchTypeMaskBit("service") & 1u) != 0;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/dashboard_record.h"

namespace plugin {

struct linkTemplate;
struct dashboardJSON;
struct labelsJSON;

// The dashboard with its link filled with the matched label values, and the match.
struct dashboardMatch {
  // Sets each member to its initializer and no more: a defaulted constructor would have
  // `emplace_back()` clear the whole record first, once per result of a large answer.
  dashboardMatch() {}  // NOLINT(modernize-use-equals-default)
  // Every member back to its initializer, the link's buffer kept for the next result.
  void clear() {
    dashboard = nullptr;
    filledURL.clear();
    filled = false;
    link = nullptr;
    matchType = {};
    labels = nullptr;
    written = nullptr;
    labelText = nullptr;
  }

  const Dashboard* dashboard = nullptr;
  std::string filledURL;  // the link, when `filled` and no `link` is given
  bool filled = false;    // false: the dashboard's own link
  // When given, the link is this template filled with `labels`, written out only when the match
  // is (a split template of the dashboard that outlives the match).
  const linkTemplate* link = nullptr;
  std::string_view matchType;              // QueryMatchType; empty: none
  const tagMap* labels = nullptr;          // QueryMatchValues; none when null
  const dashboardJSON* written = nullptr;  // writeDashboardParts of the dashboard, when at hand
  const labelsJSON* labelText = nullptr;   // writeLabelsParts of `labels`, when at hand

  // The link, written into `scratch` when it has to be written out first.
  std::string_view url(std::string& scratch) const;
  std::string url() const {
    std::string scratch;
    return std::string(url(scratch));
  }
  const tagMap& matchValues() const;
};

// The record a match stands for.
Dashboard toDashboard(const dashboardMatch& m);
std::vector<Dashboard> toDashboards(const std::vector<dashboardMatch>& matches);

// The label search types ("ip", "service", "location", "monitoring_point", "protocol") whose
// tags fit d's search tags exactly, as bits in that order: what `tagsMatched` says per type,
// worked out once per dashboard list instead of once per search.
std::uint8_t searchTypeMask(const Dashboard& d);

// The bit of searchTypeMask that stands for `searchType`, or -1 for a type without tags.
int searchTypeMaskBit(std::string_view searchType);

}  // namespace plugin
