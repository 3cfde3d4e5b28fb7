/*
 * Runs a dashboard search against Grafana and shapes its answer into legacy results. Search builds
 * the address from the criteria, grafanaSearch makes the call and decodes the body, and
 * applySearchValues then filters the entries by tag and writes the search values into their links.
 * The first step that fails ends the search with its error. The search object is only read after
 * construction, and what changes during a search lives in its coroutine frames, which is why
 * concurrent searches do not disturb each other.
 */
#include "plugin/v1/json_search.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/json_reader.h"
#include "base/text.h"
#include "base/url.h"
#include "host/log.h"

namespace plugin::v1 {
namespace {

using namespace std::chrono_literals;

// Fits parseFlexibleBool to the signature that jsonCustom calls with a field's raw JSON text.
void readFlexibleBool(FlexibleBool& out, std::string_view raw) { out = parseFlexibleBool(raw); }

// "tags" keeps the difference between an absent or null list and an empty one.
base::jsonField<JsonDashboard> tagsField() {
  return {"tags",
          [](base::jsonReader& r, JsonDashboard& d, const base::jsonField<JsonDashboard>& f) {
            switch (r.beginArray(f.goType)) {
              case base::jsonReader::open::null:
                d.Tags.reset();
                return;
              // A value of the wrong kind leaves Tags as they were, whereas null clears them.
              case base::jsonReader::open::mismatch:
                return;
              case base::jsonReader::open::value:
                break;
            }
            // Collected in a local list and then moved in, so a repeated "tags" key replaces the
            // earlier list instead of adding to it.
            std::vector<std::string> tags;
            while (r.nextElement()) {
              tags.emplace_back();
              r.readString(tags.back(), f.elemGoType);
            }
            d.Tags = std::move(tags);
          },
          "[]string", "string"};
}

// Built once on first use, which C++ makes thread-safe, and const from then on, so concurrent
// decodes can share it.
const base::jsonRecordSpec<JsonDashboard>& jsonDashboardSpec() {
  static const base::jsonRecordSpec<JsonDashboard> spec(
      "v1.JsonDashboard",
      {
          base::jsonInt64<&JsonDashboard::ID>("id"),
          base::jsonString<&JsonDashboard::UID>("uid"),
          base::jsonString<&JsonDashboard::Title>("title"),
          base::jsonString<&JsonDashboard::URI>("uri"),
          base::jsonString<&JsonDashboard::URL>("url"),
          base::jsonString<&JsonDashboard::Slug>("slug"),
          base::jsonString<&JsonDashboard::Type>("type", "v1.Type"),
          tagsField(),
          base::jsonCustom<&JsonDashboard::IsStarred, readFlexibleBool>("isStarred"),
          base::jsonInt64<&JsonDashboard::FolderID>("folderId"),
          base::jsonString<&JsonDashboard::FolderUID>("folderUid"),
          base::jsonString<&JsonDashboard::FolderTitle>("folderTitle"),
          base::jsonString<&JsonDashboard::FolderURL>("folderUrl"),
          base::jsonInt64<&JsonDashboard::SortMeta>("sortMeta"),
      });
  return spec;
}

}  // namespace

// The returned function keeps its own copy of the cap and applies it only where the options leave
// theirs at 0; a limit set by the caller wins.
httpClientProvider defaultHTTPClientProvider(std::size_t maxResponseBytes) {
  return [maxResponseBytes](host::httpClientOptions options) {
    if (options.maxResponseBytes == 0) options.maxResponseBytes = maxResponseBytes;
    return host::httpClient::create(std::move(options));
  };
}

host::httpClientOptions searchClientOptions(std::shared_ptr<const host::headerMap> incoming) {
  host::httpClientOptions o;
  o.timeout = 30s;
  o.connectTimeout = 10s;
  o.keepAlive = 30s;
  o.forwardHeaders = std::move(incoming);
  o.only200Bodies = true;
  return o;
}

// Works on a copy, so the incoming headers stay intact. The result is shared as const, which lets
// several searches of one call use the same map.
std::shared_ptr<const host::headerMap> forwardedHeaders(const host::headerMap& incoming) {
  static constexpr std::string_view setBySearch[] = {"X-Gate-External-Id", "X-Gate-Display-Name",
                                                     "X-Gate-Grafana-Role"};
  auto out = std::make_shared<host::headerMap>(incoming);
  // Names are compared without regard to case, because HTTP header names are case-insensitive:
  // "x-gate-external-id" has to be dropped as well.
  std::erase_if(*out, [](const auto& h) {
    return std::ranges::any_of(
        setBySearch, [&](std::string_view n) { return base::equalFoldASCII(h.first, n); });
  });
  return out;
}

FlexibleBool parseFlexibleBool(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  // Quotes are gone by now, so the JSON values true and "True" both end up as "true" here.
  const std::string lower = base::toLowerASCII(raw);
  if (lower == "1" || lower == "true") return {true};
  if (lower == "0" || lower == "false") return {false};
  // Only t and T can still give true at this point. Other text, such as null, 2 or yes, reads as
  // false instead of failing the whole answer.
  return {raw == "t" || raw == "T" || raw == "TRUE" || raw == "True"};
}

// On an error the entries decoded so far are discarded with `out`; the caller gets a full list or
// none.
base::result<std::vector<JsonDashboard>> decodeJsonDashboards(std::string_view body) {
  std::vector<JsonDashboard> out;
  base::error err = base::unmarshalJSONArray(body, out, jsonDashboardSpec(), "[]v1.JsonDashboard");
  if (err) return err;
  return out;
}

std::unique_ptr<JsonDashboardSearch> NewJsonDashboardSearch(httpClientProvider provider) {
  // The address is a compile-time constant, so a parse failure is a programming error and not
  // something a request could recover from.
  base::result<base::url> api = base::parseURL(GRAFANA_SEARCH_API);
  if (!api.ok()) {
    std::fprintf(stderr, "Invalid GRAFANA_SEARCH_API: %s\n", api.err().text().c_str());
    std::abort();
  }
  return std::make_unique<JsonDashboardSearch>(std::move(*api), std::move(provider));
}

// Extends the caller's query string and never replaces it. With the type "title", the value cpu
// and the query string "title=cpu", the result ends in "?title=cpu&query=cpu". A type with tags
// gets one "tag" parameter per tag instead, and any other type is forwarded unchanged.
std::string JsonDashboardSearch::searchURL(const SearchCriteria& criteria) const {
  base::url u = searchAPI_;
  std::string rawQuery = criteria.QueryString;
  const auto tags = searchTypeTags(criteria.SearchType);
  if (!tags.empty()) {
    base::queryValues extra;
    for (std::string_view tag : tags) extra.add("tag", tag);
    rawQuery += "&" + extra.encode();
  } else if (criteria.SearchType == searchTypeTitle && criteria.Query.empty()) {
    base::queryValues extra;
    extra.add("query", criteria.SearchValues.empty() ? "" : criteria.SearchValues.front());
    rawQuery += "&" + extra.encode();
  }
  u.rawQuery = rawQuery;
  std::string address = u.scheme + "://" + u.host + u.escapedPath();
  if (!u.rawQuery.empty()) address += "?" + u.rawQuery;
  return address;
}

host::task<base::result<dashboardList>> JsonDashboardSearch::Search(
    const host::request& r, const SearchCriteria& criteria) const {
  const std::string address = searchURL(criteria);
  host::logger().debug("JsonDashboardSearch.Search",
                       {{"url", base::redactURL(address)}, {"searchType", criteria.SearchType}});
  base::result<std::vector<JsonDashboard>> entries =
      co_await grafanaSearch(r, address, criteria.ForwardedHeaders);
  if (!entries.ok()) {
    host::logger().error("grafanaSearch failed", {{"error", entries.err()}});
    co_return entries.err();
  }
  base::result<dashboardList> list =
      applySearchValues(std::move(*entries), criteria.SearchType, criteria.SearchValues);
  // Only logs; the error itself goes back through the common return below.
  if (!list.ok()) {
    host::logger().error("applySearchValues failed", {{"error", list.err()}});
  }
  co_return list;
}

// Takes `address` and `forwarded` by value so that the coroutine frame owns them across
// suspension. `r` is a reference and must outlive the task.
host::task<base::result<std::vector<JsonDashboard>>> JsonDashboardSearch::grafanaSearch(
    const host::request& r, std::string address,
    std::shared_ptr<const host::headerMap> forwarded) const {
  host::logger().debug("Performing Grafana search", {{"url", base::redactURL(address)}});
  if (!forwarded) forwarded = forwardedHeaders(r.headers);
  base::result<std::shared_ptr<host::httpClient>> client =
      httpClientProvider_(searchClientOptions(std::move(forwarded)));
  if (!client.ok()) co_return base::wrapError("failed to create HTTP client", client.err());

  host::outboundRequest req;
  req.method = "GET";
  req.url = address;
  req.headers["Content-Type"] = {"application/json"};
  // Asks for an uncompressed body, since the body is handed to the JSON decoder as it is.
  req.headers["Accept-Encoding"] = {"identity"};
  // The identity comes from the plugin context and is set even when there is no user, in which
  // case the three values are empty. The default forwarded set has these names removed, so the
  // caller's own versions do not stand in for them. The identity provider type, by contrast, is
  // copied from the request.
  if (const host::pluginContext* pc = r.ctx.plugin()) {
    const host::user none;
    const host::user& u = pc->user ? *pc->user : none;
    req.headers["X-Gate-External-Id"] = {u.login};
    req.headers["X-Gate-Display-Name"] = {u.name};
    req.headers["X-Gate-Grafana-Role"] = {u.role};
    req.headers["X-Gate-Idp-Type"] = {r.header("X-Gate-Idp-Type")};
  }

  std::shared_ptr<host::httpClient> http = *client;
  host::exchangeOutcome got = co_await http->fetch(r.ctx, std::move(req));
  base::result<host::httpResponse>& resp = got.response;
  // A transport error can arrive after the headers did, and then the status explains more than the
  // broken transfer. No headers gives "failed to make request", a 502 is reported as status 502,
  // and a 200 whose body broke off gives "failed to read response".
  if (!resp.ok()) {
    const auto* t = resp.err().as<host::httpTransportError>();
    if (t == nullptr || !t->gotHeaders) {
      co_return base::wrapError("failed to make request", resp.err());
    }
    if (t->status != 200) {
      co_return base::newError("grafana API returned status " + std::to_string(t->status));
    }
    co_return base::wrapError("failed to read response", resp.err());
  }
  if (resp->status != 200) {
    co_return base::newError("grafana API returned status " + std::to_string(resp->status));
  }
  // Needs a name: it has to exist while the decoding below runs, and an unnamed temporary would be
  // destroyed at the end of this statement.
  base::decodeDeadlineScope inTime(resp->deadline);
  base::result<std::vector<JsonDashboard>> entries = decodeJsonDashboards(resp->body);
  if (!entries.ok()) co_return base::wrapError("failed to unmarshal response", entries.err());
  host::logger().debug("Grafana search successful",
                       {{"dashboards_count", static_cast<int64_t>(entries->size())}});
  co_return entries;
}

// Fields that Grafana's entry does not have, such as the parent and the description, keep their
// defaults, and encodeDashboards then leaves them out.
Dashboard toDashboard(JsonDashboard d) {
  Dashboard out;
  out.UID = std::move(d.UID);
  out.Title = std::move(d.Title);
  out.URL = std::move(d.URL);
  out.Slug = std::move(d.Slug);
  out.Type = std::move(d.Type);
  out.Tags = std::move(d.Tags);
  out.IsStarred = d.IsStarred.value;
  out.ID = d.ID;
  out.URI = std::move(d.URI);
  out.FolderID = d.FolderID;
  out.FolderUID = std::move(d.FolderUID);
  out.FolderTitle = std::move(d.FolderTitle);
  out.FolderURL = std::move(d.FolderURL);
  out.SortMeta = d.SortMeta;
  return out;
}

base::result<dashboardList> applySearchValues(std::vector<JsonDashboard> entries,
                                              std::string_view type,
                                              const std::vector<std::string>& values) {
  dashboardList out;
  // Creates the list with the first result, so a search that keeps nothing returns an absent list,
  // which is encoded as null and not as [].
  auto add = [&out](Dashboard d) {
    if (!out) out.emplace();
    out->push_back(std::move(d));
  };
  if (type.empty()) {
    if (!entries.empty()) out.emplace().reserve(entries.size());
    for (JsonDashboard& e : entries) add(toDashboard(std::move(e)));
    return out;
  }
  // Stands in for absent tags, so that an entry without any is matched like one with an empty
  // list.
  static const std::vector<std::string> noTags;
  const auto wanted = searchTypeTags(type);
  for (JsonDashboard& e : entries) {
    Dashboard d = toDashboard(std::move(e));
    if (!tagsMatch(d.Tags ? *d.Tags : noTags, wanted)) continue;
    // A type without tags has no dashboard variable to fill. The link stays as it is, the entry
    // appears once, and just the first value is noted.
    if (wanted.empty()) {
      d.QueryParamKey = type;
      d.QueryParamValue = values.empty() ? std::string() : values.front();
      add(std::move(d));
      continue;
    }
    // Each usable value yields its own result: an entry searched with two values appears twice,
    // and with no usable value not at all.
    for (const std::string& v : values) {
      std::optional<std::vector<std::string>> parts = searchValueParts(type, v);
      if (!parts) continue;
      std::string vars;
      // Joins one variable per tag. For the tags "search-a" and "search-b" with the parts x and z,
      // this builds "var-a=x&var-b=z". Parts are picked by tag position, so searchValueParts must
      // deliver at least as many parts as there are tags, in the same order.
      for (size_t i = 0; i < wanted.size(); ++i) {
        if (i > 0) vars += '&';
        vars += "var-";
        vars += tagVariableName(wanted[i]);
        vars += '=';
        base::appendQueryEscape(vars, (*parts)[i]);
      }
      // Copied, not moved, because `d` is needed again for the next value.
      Dashboard filled = d;
      filled.URL = d.URL + "?" + vars;
      filled.QueryParamKey = type;
      filled.QueryParamValue = v;
      add(std::move(filled));
    }
  }
  return out;
}

}  // namespace plugin::v1
