/*
 * Yields the dashboards that fit one search type from the scene or the Grafana list, one match at
 * a time. A cursor is prepared either with a label matcher or with the positions of matching
 * titles, and then draws from whichever it has. Collecting drains a cursor into a vector and keeps
 * the title values in the search object, so that the matches can go on pointing at them.
 */
#include "plugin/typed_search.h"

#include <algorithm>

#include "base/ip.h"
#include "base/text.h"
#include "plugin/constants.h"

namespace plugin {

bool typedSearch::cursor::next(dashboardMatch& m) {
  if (tags_) return tags_->next(m);
  if (next_ == titles_.size()) return false;
  const std::size_t i = titles_[next_++];
  const Dashboard& d = (*list_)[i];
  m.clear();
  m.dashboard = &d;
  m.matchType = "title";
  if (written_ != nullptr) m.written = &(*written_)[i];
  // A deque does not move its elements when it grows at the end, so earlier matches keep valid
  // label pointers. Without `keep_`, the single `title_` map is overwritten by each title match.
  if (keep_ != nullptr) {
    m.labels = &keep_->emplace_back(tagMap{{"title", d.Title}});
  } else {
    if (title_.empty()) title_.emplace("title", std::string());
    title_.begin()->second = d.Title;
    m.labels = &title_;
  }
  return true;
}

std::size_t typedSearch::cursor::bound() const {
  return tags_ ? tags_->bound() : titles_.size() - next_;
}

typedSearch::cursor typedSearch::matches(const SearchType& type, side list) const {
  // A cursor left as it is gives no matches; that is the answer for an unknown type, a text that
  // is no IP address, or a type without label sets.
  cursor c;
  if (type == "ip") {
    if (base::isValidIPText(text_)) tagMatches(c, "ip", ipLabels_, list);
  } else if (type == "title") {
    titleMatches(c, list);
  } else if (isAnalyticsType(type)) {
    auto it = labelSets_.find(type);
    if (it != labelSets_.end() && !it->second.empty()) tagMatches(c, type, it->second, list);
  }
  return c;
}

void typedSearch::collect(const SearchType& type, side list,
                          std::vector<dashboardMatch>& out) const {
  cursor c = matches(type, list);
  c.keep_ = &titleLabels_;
  const std::size_t needed = out.size() + c.bound();
  // Growing at least twofold keeps repeated calls on one vector from reallocating each time: with
  // 8 matches, capacity 10 and a bound of 4, 12 are needed and 20 reserved.
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  while (c.next(out.emplace_back())) {
  }
  // The loop appends a blank match before each call, so the last one was never filled.
  out.pop_back();
}

matchPair typedSearch::search(const SearchType& type) const {
  matchPair found;
  collect(type, side::scenes, found.first);
  collect(type, side::grafana, found.second);
  return found;
}

void typedSearch::tagMatches(cursor& c, const SearchType& type,
                             const std::vector<tagMap>& labelSets, side list) const {
  const searchTypeInfo* info = findSearchType(type);
  if (info == nullptr) return;
  // Map nodes do not move, so this pointer survives entries for other types. Both lists use the
  // same texts, as their label sets are the same.
  std::vector<labelsJSON>* texts = &labelTexts_[type];
  const listIndexes& parts = list == side::scenes ? scenes_ : grafana_;
  c.tags_.emplace(list == side::scenes ? sceneList_ : grafanaList_, type, info->name, labelSets,
                  parts.typeMasks, parts.links, parts.written, texts);
}

void typedSearch::titleMatches(cursor& c, side list) const {
  const std::string needle = base::toLowerUnicode(text_);
  const std::vector<Dashboard>& dashboards = list == side::scenes ? sceneList_ : grafanaList_;
  const listIndexes& parts = list == side::scenes ? scenes_ : grafana_;
  c.list_ = &dashboards;
  c.written_ = parts.written;
  auto take = [&](std::size_t i) {
    if (zeroSearchTags(dashboards[i])) c.titles_.push_back(i);
  };
  if (parts.lowerTitles != nullptr) {
    parts.lowerTitles->forEachContaining(needle, take);
  } else {
    for (std::size_t i = 0; i < dashboards.size(); ++i) {
      if (base::toLowerUnicode(dashboards[i].Title).find(needle) != std::string::npos) take(i);
    }
  }
}

}  // namespace plugin
