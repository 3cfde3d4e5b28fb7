/*
 * Runs one text search and hands back a lazy result object instead of a finished list. The label
 * lookups and the dashboard fetch run together; once all have ended, the fetched list is
 * converted, or found already converted in a small mutex-guarded memo, and cursors are set up over
 * it and the scene pages. Results are then drawn one by one through next, after search has
 * returned, so everything they point into lives in a shared state record that must be filled
 * before pointers into it are taken.
 */
#include "plugin/search.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>

#include "base/text.h"
#include "host/log.h"
#include "plugin/constants.h"
#include "plugin/resources.h"
#include "plugin/scene_db.h"
#include "plugin/typed_search.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

// Both specs are function-local statics, built on the first call and shared by later ones.
// typesSpec comes first because spec is built from it.
const base::jsonRecordSpec<searchRequest>& searchRequestSpec() {
  static const base::jsonRecordSpec<typesRequest> typesSpec(
      "plugin.typesRequest", {
                                 base::jsonStrings<&typesRequest::List>(
                                     "list", "[]plugin.SearchType", "plugin.SearchType"),
                                 base::jsonString<&typesRequest::Logical>("logical"),
                             });
  static const base::jsonRecordSpec<searchRequest> spec(
      "plugin.searchRequest", {
                                  base::jsonString<&searchRequest::Text>("text"),
                                  base::jsonRecord<&searchRequest::Types>("types", typesSpec),
                                  base::jsonBool<&searchRequest::Favorite>("favorite"),
                              });
  return spec;
}

std::string typesRequestJSON(const typesRequest& t) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  w.key("list");
  // An empty list is written as null, not [], so a default record gives
  // {"list":null,"logical":""}.
  if (t.List.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& s : t.List) w.string(s);
    w.endArray();
  }
  w.key("logical");
  w.string(t.Logical);
  w.endObject();
  return out;
}

// What a search's results point into, and where the giving of them stands.
struct searchResults::state {
  // Nothing reads through this pointer; it only holds ownership. The lists below point into the
  // converted Grafana list, which the engine's memo may replace while this answer is still being
  // written.
  std::shared_ptr<const void> keeps;  // the Grafana list's results
  // The starred copies live here, not in search's frame, because whole and ts refer to them after
  // search has returned. They must not change once those references are taken.
  std::vector<Dashboard> starredScenes;
  std::vector<Dashboard> starredGrafana;
  std::optional<typedSearch> ts;
  // Lists given whole, as results without a match (the favourites of an empty text).
  std::vector<const std::vector<Dashboard>*> whole;
  // Position of the next result in whole: the list, then the index within it.
  std::size_t wholeList = 0;
  std::size_t wholeAt = 0;
  // Then the matches of each (type, list), in answer order.
  std::vector<typedSearch::cursor> parts;
  std::size_t part = 0;
};

std::unique_ptr<searchEngine> newSearchEngine(analyticsLabelResolver& labels,
                                              grafanaClient& grafana) {
  return std::make_unique<searchEngine>(labels, grafana);
}

namespace {

// The dashboard fetch of a search: its result into `out`; a failure cancels the group.
host::task<void> fetchInto(grafanaClient& grafana, host::cancelSource* group,
                           const requestAuth& auth,
                           base::result<std::shared_ptr<const dashboardList>>* out) {
  *out = co_await grafana.fetchDashboards(group->ctx(), auth);
  // Cancelling the group makes the lookups that share its context stop early, as their labels are
  // useless without dashboards.
  if (!out->ok()) group->cancel(out->err());
}

// The label types of `types`, each once, in the order first named: a type is looked up once,
// however often the request names it.
std::vector<SearchType> distinctLabelTypes(const std::vector<SearchType>& types) {
  std::vector<SearchType> labelTypes;
  for (const auto& t : types) {
    if (isAnalyticsType(t) &&
        std::find(labelTypes.begin(), labelTypes.end(), t) == labelTypes.end()) {
      labelTypes.push_back(t);
    }
  }
  return labelTypes;
}

}  // namespace

// Keeps the columns of a resultList parallel: entry i of each one describes dashboards[i]. The
// parts are computed while d is still intact, so the move into dashboards has to stay last.
void searchEngine::addResult(resultList& results, Dashboard d) {
  results.lowerTitles.add(base::toLowerUnicode(d.Title));
  results.typeMasks.push_back(searchTypeMask(d));
  results.links.push_back(makeLinkTemplate(d));
  results.written.push_back(writeDashboardParts(d));
  results.dashboards.push_back(std::move(d));
}

const searchEngine::resultList& searchEngine::scenes() {
  static const resultList pages = [] {
    resultList r;
    for (Dashboard& d : getSceneDashboards()) addResult(r, std::move(d));
    return r;
  }();
  return pages;
}

// Finds an earlier conversion by the identity of the cached list, not by its contents. The memo
// holds the source weakly, so it doesn't keep a dropped list alive; an expired entry locks to null
// and cannot match, even if a new list happens to reuse the old address.
std::shared_ptr<const searchEngine::resultList> searchEngine::converted(
    const std::shared_ptr<const dashboardList>& list) {
  {
    absl::MutexLock l(&memoMu_);
    for (const auto& [source, results] : memo_) {
      if (source.lock() == list) return results;
    }
  }
  // The conversion runs without the lock, so a long list doesn't block other searches. Two calls
  // that miss on the same list at once both convert it, and each returns and stores its own equal
  // result.
  auto results = std::make_shared<resultList>();
  results->dashboards.reserve(list->size());
  std::size_t titleBytes = 0;
  for (const dashboardHit& jd : *list) titleBytes += jd.Title.size();
  results->lowerTitles.reserve(list->size(), titleBytes);
  results->typeMasks.reserve(list->size());
  results->links.reserve(list->size());
  results->written.reserve(list->size());
  for (const dashboardHit& jd : *list) addResult(*results, toDashboard(jd));
  absl::MutexLock l(&memoMu_);
  // The memo grows to memoCapacity and then works as a ring: with 10 entries, the eleventh list
  // replaces slot 0, the next one slot 1, and after slot 9 the position wraps to 0.
  if (memo_.size() < memoCapacity) {
    memo_.emplace_back(list, results);
  } else {
    memo_[memoNext_] = {list, results};
    memoNext_ = (memoNext_ + 1) % memo_.size();
  }
  return results;
}

host::task<base::result<searchResults>> searchEngine::search(const host::context& ctx,
                                                             requestAuth auth, searchRequest q) {
  const auto start = std::chrono::steady_clock::now();
  // The destructor logs the elapsed time on every way out, the failed fetch included. text refers
  // to q.Text, which is a by-value parameter and so outlives this local; q.Text must not be moved
  // from.
  struct totalLog {
    std::chrono::steady_clock::time_point start;
    const std::string& text;
    ~totalLog() {
      if (!host::logger().enabled(host::logLevel::debug)) return;
      host::logger().debug("search total", {{"ms", elapsedMS(start)}, {"text", text}});
    }
  } logOnExit{start, q.Text};

  const std::vector<SearchType>& types =
      q.Types && !q.Types->List.empty() ? q.Types->List : allSearchTypes();
  const std::vector<SearchType> labelTypes = distinctLabelTypes(types);

  // The first failure (only the fetch can fail) cancels the lookups through the group.
  host::cancelSource group(ctx);
  base::result<std::shared_ptr<const dashboardList>> fetched = base::newError("not fetched");
  // Sized in full before any task exists: each lookup stores through a pointer to its own element,
  // so growing this vector later would leave those pointers dangling.
  std::vector<std::vector<tagMap>> found(labelTypes.size());
  std::vector<host::task<void>> tasks;
  tasks.reserve(labelTypes.size() + 1);
  // An empty text has nothing to resolve, so only the dashboards are fetched.
  if (!q.Text.empty()) {
    for (size_t i = 0; i < labelTypes.size(); ++i) {
      tasks.push_back(
          storeInto(labels_.lookup(group.ctx(), auth, labelTypes[i], q.Text), &found[i]));
    }
  }
  tasks.push_back(fetchInto(grafana_, &group, auth, &fetched));
  // The tasks write into locals of this frame, so all of them must have ended before any return,
  // including the error return below.
  co_await host::whenAll(std::move(tasks));
  if (!fetched.ok()) {
    host::logger().error("fetchJsonDashboards failed", {{"error", fetched.err()}});
    co_return base::wrapError("failed to fetch dashboards", fetched.err());
  }
  const std::shared_ptr<const dashboardList>& dashboards = *fetched;

  std::map<SearchType, std::vector<tagMap>> labelSets;
  // labelTypes holds no duplicates, so no entry is overwritten. With an empty text the sets are
  // present but empty.
  for (size_t i = 0; i < labelTypes.size(); ++i) labelSets[labelTypes[i]] = std::move(found[i]);

  // The lists are shared with other calls and only read; favourites are the starred copies. The
  // results point into what the state keeps.
  searchResults results;
  results.state_ = std::make_shared<searchResults::state>();
  // The state sits behind a shared pointer, so its address stays the same when results is
  // returned. A copy of results shares the state, and with it the reading position.
  searchResults::state& held = *results.state_;
  std::shared_ptr<const resultList> all = converted(dashboards);
  held.keeps = all;
  const resultList& sceneResults = scenes();
  const std::vector<Dashboard>* sceneList = &sceneResults.dashboards;
  const std::vector<Dashboard>* grafanaList = &all->dashboards;
  listIndexes sceneParts{&sceneResults.lowerTitles, &sceneResults.typeMasks, &sceneResults.links,
                         &sceneResults.written};
  listIndexes grafanaParts{&all->lowerTitles, &all->typeMasks, &all->links, &all->written};
  if (q.Favorite) {
    std::copy_if(sceneList->begin(), sceneList->end(), std::back_inserter(held.starredScenes),
                 [](const Dashboard& d) { return d.IsStarred; });
    std::copy_if(grafanaList->begin(), grafanaList->end(), std::back_inserter(held.starredGrafana),
                 [](const Dashboard& d) { return d.IsStarred; });
    sceneList = &held.starredScenes;
    grafanaList = &held.starredGrafana;
    // The index columns go by position in the full list and don't fit a filtered copy: if only the
    // third dashboard is starred, it is entry 0 of the copy, while typeMasks[0] describes the
    // first. Favourites are therefore matched without them.
    sceneParts = {};
    grafanaParts = {};
  }

  if (q.Text.empty()) {
    // An empty text lists the favourites when asked for them; otherwise the answer is empty, since
    // neither whole nor parts is filled.
    if (q.Favorite) held.whole = {sceneList, grafanaList};
    co_return results;
  }

  // Built in place inside the state, so that it lives as long as the cursors taken from it.
  const typedSearch& ts = held.ts.emplace(q.Text, *sceneList, *grafanaList, std::move(labelSets),
                                          grafanaParts, sceneParts);
  // Every type's scene matches, then every type's Grafana matches, each given as it is written.
  held.parts.reserve(2 * types.size());
  for (const auto& t : types) held.parts.push_back(ts.matches(t, typedSearch::side::scenes));
  for (const auto& t : types) held.parts.push_back(ts.matches(t, typedSearch::side::grafana));
  co_return results;
}

// Resumes where the last call stopped: first the whole lists, then the cursors, leaving a cursor
// for good once it reports its end.
bool searchResults::next(dashboardMatch& m) {
  state& s = *state_;
  while (s.wholeList < s.whole.size()) {
    const std::vector<Dashboard>& list = *s.whole[s.wholeList];
    if (s.wholeAt == list.size()) {
      ++s.wholeList;
      s.wholeAt = 0;
      continue;
    }
    // Clears what an earlier match left in m, as these results carry a dashboard and no match.
    m.clear();
    m.dashboard = &list[s.wholeAt++];
    return true;
  }
  for (; s.part < s.parts.size(); ++s.part) {
    if (s.parts[s.part].next(m)) return true;
  }
  return false;
}

std::size_t searchResults::bound() const {
  const state& s = *state_;
  std::size_t n = 0;
  // Counts the current list in full and then takes off what was already given from it: lists of 2
  // and 5 with one result given make 7 - 1 = 6. The min keeps the unsigned subtraction from
  // wrapping.
  for (std::size_t i = s.wholeList; i < s.whole.size(); ++i) n += s.whole[i]->size();
  n -= std::min(n, s.wholeAt);
  for (std::size_t i = s.part; i < s.parts.size(); ++i) n += s.parts[i].bound();
  return n;
}

}  // namespace plugin
