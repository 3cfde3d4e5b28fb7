/*
 * Answers the two search routes: each handler turns away methods other than GET, reads the query
 * string into search input, awaits the repository and encodes its list, or a plain-text error. A
 * "/search" request settles on a single type with its values, while "/open-search" gathers a list
 * for each type and hands that map over beside criteria whose type stays unset. The parsing
 * functions depend on the request alone, and the JSON helpers at the end serve both the response
 * body and the log lines.
 */
#include "plugin/v1/handler.h"

#include <array>
#include <tuple>

#include "base/json_writer.h"
#include "base/text.h"
#include "host/http_client.h"
#include "host/log.h"
#include "plugin/v1/json_search.h"
#include "plugin/v1/scene_search.h"

namespace plugin::v1 {
namespace {

constexpr std::string_view methodNotAllowed = "method not allowed. Expecting a GET request.";

// Pairs a query key with the search type it selects. The two can differ: "query" selects the type
// "title".
struct typedKey {
  std::string_view key;
  std::string_view type;
};

// The keys that type a "/search", by rank.
constexpr std::array<typedKey, 7> searchKeys{{
    {"title", searchTypeTitle},
    {"query", searchTypeTitle},
    {"ip", searchTypeIP},
    {"service", searchTypeService},
    {"location", searchTypeLocation},
    {"monitoring_point", searchTypeMonitoringPoint},
    {"protocol", searchTypeProtocol},
}};

// The keys of "/open-search", each its own type.
constexpr std::array<std::string_view, 7> openSearchKeys{
    searchTypeTitle,           searchTypeIP,       searchTypeService,     searchTypeLocation,
    searchTypeMonitoringPoint, searchTypeProtocol, searchTypeConversation};

// Sets the content type before the status, since header fields go ahead of the body in an HTTP
// answer.
void writeDashboards(host::responseWriter& w, const dashboardList& list) {
  w.header()["Content-Type"] = {"application/json"};
  w.writeHeader(200);
  w.write(encodeDashboards(list));
}

void writeString(base::jsonWriter& j, std::string_view key, std::string_view value) {
  j.key(key);
  j.string(value);
}

// Written only when not zero, as Go's omitempty does.
void writeNonZero(base::jsonWriter& j, std::string_view key, int64_t value) {
  if (value == 0) return;
  j.key(key);
  j.int64(value);
}

void writeStringList(base::jsonWriter& j, const std::vector<std::string>& list) {
  j.beginArray();
  for (const auto& s : list) j.string(s);
  j.endArray();
}

}  // namespace

// The size cap reaches only the clients of the Grafana search; the built-in scene pages take no
// limit.
std::unique_ptr<V1Handler> NewHandler(std::size_t maxResponseBytes) {
  return std::make_unique<V1Handler>(
      NewSearchService(NewJsonDashboardSearch(defaultHTTPClientProvider(maxResponseBytes)),
                       NewSceneDashboardSearch(builtinSceneDashboards())));
}

// The route callbacks capture `this`, so the handler must stay at its address and outlive every
// call the router makes to them.
void V1Handler::RegisterRoutes(host::router& router) {
  router.handle(
      "/search",
      [this](host::responseWriter& w, const host::request& r) { return handleSearch(w, r); },
      host::runsOn::workerPool);
  router.handle(
      "/open-search",
      [this](host::responseWriter& w, const host::request& r) { return handleOpenSearch(w, r); },
      host::runsOn::workerPool);
}

// A coroutine that holds `w` and `r` by reference: both must stay alive until the task has
// finished, not just until its first suspension.
host::task<void> V1Handler::handleSearch(host::responseWriter& w, const host::request& r) const {
  if (r.method != "GET") {
    host::writePlainError(w, methodNotAllowed, 405);
    co_return;
  }
  base::result<SearchCriteria> criteria = parseSearchCriteria(r);
  if (!criteria.ok()) {
    host::writePlainError(w, "Failed to parse search criteria: " + criteria.err().text(), 400);
    co_return;
  }
  host::logger().debug("Parsed search criteria",
                       {{"criteria", host::rawJSON{criteriaJSON(*criteria)}}});
  // `criteria` lives in the coroutine frame, so the reference passed here stays valid while the
  // search is suspended. Its ForwardedHeaders were not filled by parseSearchCriteria;
  // grafanaSearch derives them from `r` when it gets none.
  base::result<dashboardList> list = co_await searchService_.Search(r, *criteria);
  if (!list.ok()) {
    host::logger().error("Search failed", {{"error", list.err()},
                                           {"criteria", host::rawJSON{criteriaJSON(*criteria)}}});
    host::writePlainError(w, "Failed to search: " + list.err().text(), 500);
    co_return;
  }
  writeDashboards(w, *list);
}

host::task<void> V1Handler::handleOpenSearch(host::responseWriter& w,
                                             const host::request& r) const {
  if (r.method != "GET") {
    host::writePlainError(w, methodNotAllowed, 405);
    co_return;
  }
  // Only the parsed values are used here; the raw query text is kept separately in the criteria,
  // because searchURL forwards it as it came.
  const base::queryValues values = base::parseQuery(r.rawQuery).values;
  SearchCriteria criteria;
  criteria.Path = r.path;
  criteria.QueryString = r.rawQuery;
  criteria.SearchFavorites = favoritesRequested(values);
  // Every search of the call forwards the same headers: one copy for all.
  criteria.ForwardedHeaders = forwardedHeaders(r.headers);
  // The types and their values travel in this map, not in `criteria`, which holds just what the
  // searches have in common.
  const openSearchMap searchMap = parseOpenSearchCriteria(r);
  base::result<dashboardList> list = co_await searchService_.OpenSearch(r, criteria, searchMap);
  if (!list.ok()) {
    host::logger().error("OpenSearch failed",
                         {{"error", list.err()},
                          {"criteria", host::rawJSON{criteriaJSON(criteria)}},
                          {"searchMap", host::rawJSON{searchMapJSON(searchMap)}}});
    host::writePlainError(w, "Failed to search: " + list.err().text(), 500);
    co_return;
  }
  writeDashboards(w, *list);
}

std::vector<std::string> getTypedValues(const base::queryValues& values, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& v : values.values(key)) {
    std::string_view t = base::trimSpace(v);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The order of `searchKeys` is the precedence, and the loop stops at the first key with a usable
// value. For "query=cpu&service=web" the result is "title" with [cpu], and "service" is ignored;
// for "title=&service=web" the blank title is passed over and the result is "service" with [web].
// Reordering the table changes which search a mixed request runs.
std::pair<SearchType, std::vector<std::string>> parseSearchTypeValues(
    const base::queryValues& values) {
  for (const typedKey& k : searchKeys) {
    std::vector<std::string> found = getTypedValues(values, k.key);
    if (!found.empty()) return {SearchType(k.type), std::move(found)};
  }
  return {};
}

// Only the first value counts, and only the word itself: "starred=TRUE" gives true, while
// "starred=1" or a missing parameter gives false.
bool favoritesRequested(const base::queryValues& values) {
  return base::toLowerUnicode(base::trimSpace(values.get("starred"))) == "true";
}

base::result<SearchCriteria> parseSearchCriteria(const host::request& r) {
  const base::queryValues values = base::parseQuery(r.rawQuery).values;
  SearchCriteria c;
  std::tie(c.SearchType, c.SearchValues) = parseSearchTypeValues(values);
  c.SearchFavorites = favoritesRequested(values);
  // Kept untrimmed and apart from SearchValues, because searchURL uses it to tell whether the
  // forwarded query string already has a "query". For "title=cpu" it is empty, so searchURL adds
  // "query=cpu"; for "query=cpu" nothing needs adding.
  c.Query = values.get("query");
  c.Path = r.path;
  c.QueryString = r.rawQuery;
  return c;
}

// Unlike parseSearchTypeValues, no key shuts out another: "query=cpu&service=web" gives title
// [cpu] and service [web]. Types without a usable value get no entry, so a list in the map is
// never empty.
openSearchMap parseOpenSearchCriteria(const host::request& r) {
  const base::queryValues values = base::parseQuery(r.rawQuery).values;
  openSearchMap m;
  for (std::string_view key : openSearchKeys) {
    std::vector<std::string> found = getTypedValues(values, key);
    if (!found.empty()) m.emplace(std::string(key), std::move(found));
  }
  // Runs after the loop, since it must know whether "title" had values of its own. With
  // "title=a&query=b" the map holds title [a], and b is not merged in.
  if (!m.contains(std::string(searchTypeTitle))) {
    std::vector<std::string> query = getTypedValues(values, "query");
    if (!query.empty()) m.emplace(std::string(searchTypeTitle), std::move(query));
  }
  return m;
}

// Keeps absent and empty apart: an absent list becomes null, an empty one []. The same holds for
// each dashboard's tags. Uid, title, url, type, tags and isStarred are written even when empty or
// false, while the other keys are dropped when their value is empty or zero, so clients must treat
// those as optional.
std::string encodeDashboards(const dashboardList& list) {
  std::string out;
  base::jsonWriter j(out);
  if (!list) {
    j.null();
  } else {
    j.beginArray();
    for (const Dashboard& d : *list) {
      j.beginObject();
      writeString(j, "uid", d.UID);
      writeString(j, "title", d.Title);
      writeString(j, "url", d.URL);
      if (!d.Slug.empty()) writeString(j, "slug", d.Slug);
      writeString(j, "type", d.Type);
      j.key("tags");
      if (d.Tags) {
        writeStringList(j, *d.Tags);
      } else {
        j.null();
      }
      j.key("isStarred");
      j.boolean(d.IsStarred);
      if (!d.QueryParamKey.empty()) writeString(j, "queryParamKey", d.QueryParamKey);
      if (!d.QueryParamValue.empty()) writeString(j, "queryParamValue", d.QueryParamValue);
      writeNonZero(j, "id", d.ID);
      if (!d.URI.empty()) writeString(j, "uri", d.URI);
      writeNonZero(j, "folderId", d.FolderID);
      if (!d.FolderUID.empty()) writeString(j, "folderUid", d.FolderUID);
      if (!d.FolderTitle.empty()) writeString(j, "folderTitle", d.FolderTitle);
      if (!d.FolderURL.empty()) writeString(j, "folderUrl", d.FolderURL);
      writeNonZero(j, "sortMeta", d.SortMeta);
      if (!d.ParentTitle.empty()) writeString(j, "parentTitle", d.ParentTitle);
      if (!d.ParentURL.empty()) writeString(j, "parentUrl", d.ParentURL);
      if (!d.Description.empty()) writeString(j, "description", d.Description);
      j.endObject();
    }
    j.endArray();
  }
  // Appended straight to the buffer, after the writer has produced the whole JSON value.
  out += '\n';
  return out;
}

// Leaves out ForwardedHeaders, so the caller's header values do not enter the log through this
// object.
std::string criteriaJSON(const SearchCriteria& c) {
  std::string out;
  base::jsonWriter j(out);
  j.beginObject();
  writeString(j, "Path", c.Path);
  writeString(j, "QueryString", c.QueryString);
  writeString(j, "Query", c.Query);
  writeString(j, "SearchType", c.SearchType);
  j.key("SearchValues");
  // An empty list is logged as null, never as [].
  if (c.SearchValues.empty()) {
    j.null();
  } else {
    writeStringList(j, c.SearchValues);
  }
  j.key("SearchFavorites");
  j.boolean(c.SearchFavorites);
  j.endObject();
  return out;
}

// Gives {} when the request named no usable value for any type.
std::string searchMapJSON(const openSearchMap& m) {
  std::string out;
  base::jsonWriter j(out);
  j.beginObject();
  for (const auto& [type, values] : m) {
    j.key(type);
    writeStringList(j, values);
  }
  j.endObject();
  return out;
}

}  // namespace plugin::v1
