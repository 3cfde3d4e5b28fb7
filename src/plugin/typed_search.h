// One open search after its parallel phase: the text, the scene and Grafana lists, and the label
// sets found per search type. `search` gives the (scene matches, Grafana matches) of one type;
// they point into the lists and into this object, so both must outlive them. Built and used by
// one request; not shared.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_index.h"
#include "plugin/dashboard_matcher.h"

namespace plugin {

using matchPair = std::pair<std::vector<dashboardMatch>, std::vector<dashboardMatch>>;

// What is worked out once per dashboard list instead of once per search, each in list order. A
// part not given is worked out as the search goes, with the same results.
struct listIndexes {
  const base::textIndex* lowerTitles = nullptr;          // toLowerUnicode of each title
  const std::vector<std::uint8_t>* typeMasks = nullptr;  // searchTypeMask of each
  const std::vector<linkTemplate>* links = nullptr;      // makeLinkTemplate of each
  const std::vector<dashboardJSON>* written = nullptr;   // writeDashboardParts of each
};

class typedSearch {
 public:
  typedSearch(std::string text, const std::vector<Dashboard>& sceneList,
              const std::vector<Dashboard>& grafanaList,
              std::map<SearchType, std::vector<tagMap>> labelSets, listIndexes grafana = {},
              listIndexes scenes = {})
      : text_(std::move(text)),
        sceneList_(sceneList),
        grafanaList_(grafanaList),
        labelSets_(std::move(labelSets)),
        ipLabels_{{{"ip", text_}}},
        grafana_(grafana),
        scenes_(scenes) {}

  enum class side { scenes, grafana };

  // The matches of one type in one list, given one at a time, in the order collect appends them,
  // without holding them: a match stays valid until the next call. Valid as long as the search.
  class cursor {
   public:
    // The next match into `m`; false when there are no more.
    bool next(dashboardMatch& m);
    // How many matches there are at most, of those not given yet.
    std::size_t bound() const;

   private:
    friend class typedSearch;
    cursor() = default;

    std::optional<dashboardMatcher> tags_;  // a label type's matches
    // A title search's: the positions of the matching dashboards in `list_`.
    const std::vector<Dashboard>* list_ = nullptr;
    const std::vector<dashboardJSON>* written_ = nullptr;
    std::vector<std::size_t> titles_;
    std::size_t next_ = 0;
    // Where a title match's values are kept: until the next match, or in `keep_` when given.
    std::deque<tagMap>* keep_ = nullptr;
    tagMap title_;
  };
  cursor matches(const SearchType& type, side list) const;

  // The matches of `type` in one of the two lists, appended to `out` (which may already hold
  // matches of other types: they are kept, and moved only when `out` has to grow).
  void collect(const SearchType& type, side list, std::vector<dashboardMatch>& out) const;
  // The matches of `type` in the scene list, then in the Grafana list. "title" gives the titles
  // containing the text, ignoring case (Unicode simple case mapping), on dashboards without
  // search tags, the link as it is; "ip" the text as an IP address on the "search-ip"
  // dashboards, when it is one.
  matchPair search(const SearchType& type) const;

 private:
  void tagMatches(cursor& c, const SearchType& type, const std::vector<tagMap>& labelSets,
                  side list) const;
  void titleMatches(cursor& c, side list) const;

  std::string text_;
  const std::vector<Dashboard>& sceneList_;
  const std::vector<Dashboard>& grafanaList_;
  std::map<SearchType, std::vector<tagMap>> labelSets_;
  std::vector<tagMap> ipLabels_;  // the text as the one "ip" label set
  // The label sets' parts of the results (see matchDashboards), per type: written by `search`,
  // which one request calls from one thread at a time.
  mutable std::map<SearchType, std::vector<labelsJSON>> labelTexts_;
  // The title matches' values ({"title": the title}), one per match, kept where they do not move.
  mutable std::deque<tagMap> titleLabels_;
  listIndexes grafana_;
  listIndexes scenes_;
};

}  // namespace plugin
