/*
 * Pairs each dashboard that fits a search type with each label set and yields the pairs whose link
 * can be filled, one per call. The constructor settles which dashboards fit, so next only walks
 * two cursors, dashboards outside and label sets inside. Results point into the caller's
 * dashboards, links and label texts, which must therefore outlive them and stay in place.
 * matchDashboards runs the same walk to its end and appends the results to a vector.
 */
#include "plugin/dashboard_matcher.h"

#include <algorithm>

namespace plugin {

dashboardMatcher::dashboardMatcher(const std::vector<Dashboard>& dashboards,
                                   std::string_view searchType, std::string_view matchType,
                                   const std::vector<tagMap>* sets, const labelSetList* source,
                                   std::size_t setCount, const std::vector<std::uint8_t>* masks,
                                   const std::vector<linkTemplate>* links,
                                   const std::vector<dashboardJSON>* written,
                                   std::vector<labelsJSON>* labelTexts)
    : dashboards_(dashboards),
      matchType_(matchType),
      sets_(sets),
      source_(source),
      setCount_(setCount),
      links_(links),
      written_(written),
      labelTexts_(labelTexts) {
  // Sized once here because matches keep pointers to the elements, which a later resize could
  // move. Sets past the limit get no kept text. Entries already in the vector survive the resize
  // and are reused, so they must come from the same label sets and match type.
  if (labelTexts_ != nullptr) labelTexts_->resize(std::min(setCount_, maxKeptLabelTexts));
  if (setCount_ == 0) return;
  const std::vector<Tag>& tags = tagsByType(searchType);
  // Stays -1 without masks or for a type that has no bit; the loop then compares tags directly.
  const int bit = masks != nullptr ? searchTypeMaskBit(searchType) : -1;
  for (std::size_t i = 0; i < dashboards_.size(); ++i) {
    // Masks run parallel to the dashboards. With bit 1 and mask 6, 6 >> 1 is 3 and its lowest bit
    // is 1, so the dashboard fits.
    const bool fits = bit >= 0 ? ((*masks)[i] >> bit & 1u) != 0 : tagsMatched(dashboards_[i], tags);
    if (fits) fitting_.push_back(i);
  }
}

dashboardMatcher::dashboardMatcher(const std::vector<Dashboard>& dashboards,
                                   std::string_view searchType, std::string_view matchType,
                                   const std::vector<tagMap>& labelSets,
                                   const std::vector<std::uint8_t>* masks,
                                   const std::vector<linkTemplate>* links,
                                   const std::vector<dashboardJSON>* written,
                                   std::vector<labelsJSON>* labelTexts)
    : dashboardMatcher(dashboards, searchType, matchType, &labelSets, nullptr, labelSets.size(),
                       masks, links, written, labelTexts) {}

// Passes no label text store, so matches from this form have a null labelText.
dashboardMatcher::dashboardMatcher(const std::vector<Dashboard>& dashboards,
                                   std::string_view searchType, std::string_view matchType,
                                   const labelSetList& labelSets,
                                   const std::vector<std::uint8_t>* masks,
                                   const std::vector<linkTemplate>* links,
                                   const std::vector<dashboardJSON>* written)
    : dashboardMatcher(dashboards, searchType, matchType, nullptr, &labelSets, labelSets.size(),
                       masks, links, written, nullptr) {}

const labelsJSON* dashboardMatcher::textOf(std::size_t j) {
  if (labelTexts_ == nullptr || j >= labelTexts_->size()) return nullptr;
  labelsJSON& t = (*labelTexts_)[j];
  // An empty match part marks a text not yet written. Each set is thus written at its first match
  // and shared by the later dashboards that match it.
  if (t.match.empty()) t = writeLabelsParts(matchType_, set(j));
  return &t;
}

bool dashboardMatcher::next(dashboardMatch& m) {
  while (k_ < fitting_.size()) {
    // All sets are used up for this dashboard, so start over with the next one. With fitting
    // dashboards 0 and 2 and two sets, the pairs tried are (0,0), (0,1), (2,0), (2,1).
    if (j_ == setCount_) {
      j_ = 0;
      ++k_;
      continue;
    }
    const std::size_t i = fitting_[k_];
    const Dashboard& d = dashboards_[i];
    const linkTemplate* link = links_ != nullptr ? &(*links_)[i] : nullptr;
    // Advances before the link is tried, so the continue below moves on to the next pair instead
    // of repeating this one.
    const std::size_t j = j_++;
    const tagMap& labels = set(j);
    m.clear();
    m.dashboard = &d;
    m.filled = true;
    if (written_ != nullptr) m.written = &(*written_)[i];
    // An empty set never takes the template path: its labels stay null in the match, and url needs
    // them whenever link is set.
    if (!labels.empty() && splitFills(link, labels)) {
      // Filled when written, with no copy of the link kept meanwhile.
      m.link = link;
    } else if (!fillLink(d, labels, link, m.filledURL)) {
      continue;
    }
    // An empty label set records no match.
    if (!labels.empty()) {
      m.matchType = matchType_;
      m.labels = &labels;
      m.labelText = textOf(j);
    }
    return true;
  }
  return false;
}

void matchDashboards(const std::vector<Dashboard>& dashboards, std::string_view searchType,
                     std::string_view matchType, const std::vector<tagMap>& labelSets,
                     const std::vector<std::uint8_t>* masks, const std::vector<linkTemplate>* links,
                     std::vector<dashboardMatch>& out, std::vector<labelsJSON>* labelTexts) {
  dashboardMatcher matcher(dashboards, searchType, matchType, labelSets, masks, links, nullptr,
                           labelTexts);
  // Room for every result at once: a large answer's matches are not moved as `out` grows.
  const std::size_t needed = out.size() + matcher.bound();
  // Doubling keeps repeated calls on the same vector from reallocating each time: with capacity
  // 100 and 110 needed, it reserves 200.
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  // Each result is built in place in a new last element. The call that returns false leaves one
  // element that holds no result, which the pop_back removes.
  while (matcher.next(out.emplace_back())) {
  }
  out.pop_back();
}

}  // namespace plugin
