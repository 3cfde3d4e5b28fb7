// The label search over a dashboard list: one result per (dashboard whose search tags fit the
// search type exactly, label set whose values fill its link), grouped by dashboard in list order,
// label sets in their order. `dashboardMatcher` gives the results one at a time without holding
// them; `matchDashboards` collects them as matches.
//
// A matcher borrows everything it is given and is used by one thread; the lists it reads may be
// shared with other threads as long as nobody changes them.
//
//   dashboardMatcher matcher(list, "service", "service", sets, &masks, &links, &parts);
//   for (dashboardMatch m; matcher.next(m);) writeDashboard(w, m);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "plugin/dashboard_json.h"
#include "plugin/dashboard_links.h"
#include "plugin/dashboard_match.h"
#include "plugin/dashboard_record.h"

namespace plugin {

// Label sets read by position, for a search whose sets are not kept as a list of maps (a
// request's values, say): set j may be made in `scratch`, and is then valid until scratch is next
// written.
class labelSetList {
 public:
  virtual ~labelSetList() = default;
  virtual std::size_t size() const = 0;
  virtual const tagMap& at(std::size_t j, tagMap& scratch) const = 0;
};

// How many label sets' writeLabelsParts a matcher keeps at most (the first ones): a result of a
// later set writes its parts as it is written, so that a search with a very long list of sets
// does not hold a copy of every set's text.
inline constexpr std::size_t maxKeptLabelTexts = 16384;

// The results of dashboardSearch one at a time, in the same order, without holding them: each
// `next` fills one match, which points to its dashboard and label set and stays valid until the
// next call (a set made in scratch is overwritten then), and as long as what the matcher was
// given. `matchType` is the QueryMatchType. `masks` and `links` (searchTypeMask and
// makeLinkTemplate of each dashboard) decide and fill faster when given; `written`
// (writeDashboardParts of each) is what the matches are written from. When `labelTexts` is given,
// it holds writeLabelsParts of the first label sets (one slot per set, at most
// maxKeptLabelTexts, filled when first needed, for this `matchType`) and the matches point into
// it. All pointers given must outlive the matcher.
class dashboardMatcher {
 public:
  dashboardMatcher(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                   std::string_view matchType, const std::vector<tagMap>& labelSets,
                   const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                   const std::vector<dashboardJSON>* written = nullptr,
                   std::vector<labelsJSON>* labelTexts = nullptr);
  dashboardMatcher(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                   std::string_view matchType, const labelSetList& labelSets,
                   const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                   const std::vector<dashboardJSON>* written = nullptr);

  // The next result into `m` (all of whose members are set); false when there are no more.
  bool next(dashboardMatch& m);
  // How many results there are at most, of those not given yet (dashboards that fit times label
  // sets): a fitting dashboard yields none for a set whose link cannot be filled.
  std::size_t bound() const {
    return k_ < fitting_.size() ? (fitting_.size() - k_) * setCount_ - j_ : 0;
  }

 private:
  dashboardMatcher(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                   std::string_view matchType, const std::vector<tagMap>* sets,
                   const labelSetList* source, std::size_t setCount,
                   const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                   const std::vector<dashboardJSON>* written, std::vector<labelsJSON>* labelTexts);
  const tagMap& set(std::size_t j) {
    return sets_ != nullptr ? (*sets_)[j] : source_->at(j, scratch_);
  }
  const labelsJSON* textOf(std::size_t j);

  const std::vector<Dashboard>& dashboards_;
  std::string_view matchType_;
  const std::vector<tagMap>* sets_;
  const labelSetList* source_;
  std::size_t setCount_;
  const std::vector<linkTemplate>* links_;
  const std::vector<dashboardJSON>* written_;
  std::vector<labelsJSON>* labelTexts_;
  std::vector<std::size_t> fitting_;  // the positions of the dashboards that fit, in list order
  std::size_t k_ = 0;                 // the fitting dashboard at hand
  std::size_t j_ = 0;                 // its next label set
  tagMap scratch_;
};

// The results of dashboardSearch as matches appended to `out`, as a dashboardMatcher gives them,
// with `matchType` (which must outlive them) as their QueryMatchType. When `labelTexts` is given,
// it holds writeLabelsParts of the label sets (see dashboardMatcher) and the matches point into
// it.
void matchDashboards(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                     std::string_view matchType, const std::vector<tagMap>& labelSets,
                     const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                     std::vector<dashboardMatch>& out,
                     std::vector<labelsJSON>* labelTexts = nullptr);

}  // namespace plugin
