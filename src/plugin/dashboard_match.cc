/*
 * Turns a match, which only points to its dashboard and labels, into link text or a full Dashboard
 * copy, and works out which label search types a dashboard fits. Copies take their link and labels
 * through the match's own accessors, so both forms agree. The mask functions number types by
 * position in exactSearchTypes(), so a mask and a bit are comparable only while that order stays
 * the same.
 */
#include "plugin/dashboard_match.h"

#include "plugin/constants.h"
#include "plugin/dashboard_links.h"

namespace plugin {

std::string_view dashboardMatch::url(std::string& scratch) const {
  // A match with a link must have labels too, as they are dereferenced here. The returned view
  // then lasts only until scratch is changed or destroyed.
  if (link != nullptr) {
    fillSplit(*link, *labels, scratch);
    return scratch;
  }
  return filled ? std::string_view(filledURL) : std::string_view(dashboard->URL);
}

const tagMap& dashboardMatch::matchValues() const {
  static const tagMap none;
  return labels != nullptr ? *labels : none;
}

Dashboard toDashboard(const dashboardMatch& m) {
  Dashboard d = *m.dashboard;
  if (m.filled) d.URL = m.url();
  d.QueryMatchType = std::string(m.matchType);
  d.QueryMatchValues = m.matchValues();
  return d;
}

std::vector<Dashboard> toDashboards(const std::vector<dashboardMatch>& matches) {
  std::vector<Dashboard> out;
  out.reserve(matches.size());
  for (const dashboardMatch& m : matches) out.push_back(toDashboard(m));
  return out;
}

// Bit i of a mask stands for the i-th type of exactSearchTypes(): every type with tags.
int searchTypeMaskBit(std::string_view searchType) {
  const std::vector<std::string>& types = exactSearchTypes();
  for (int i = 0; i < static_cast<int>(types.size()); ++i) {
    if (types[i] == searchType) return i;
  }
  return -1;
}

std::uint8_t searchTypeMask(const Dashboard& d) {
  std::uint8_t mask = 0;
  const std::vector<std::string>& types = exactSearchTypes();
  for (int i = 0; i < static_cast<int>(types.size()); ++i) {
    // If the types at positions 0 and 2 fit, the mask is 1 | 4 = 5. Eight bits leave room for at
    // most eight types.
    if (tagsMatched(d, tagsByType(types[i]))) mask |= static_cast<std::uint8_t>(1u << i);
  }
  return mask;
}

}  // namespace plugin
