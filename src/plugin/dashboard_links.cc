/*
 * Fills label values into dashboard links, by a fast and a slow way that must write the same
 * bytes. makeLinkTemplate cuts a link around its query once; fillLink then joins the pieces when
 * splitFills allows it, and otherwise parses the link again or replaces placeholders.
 * applyTagValues puts the result into a copy of the record.
 */
#include "plugin/dashboard_links.h"

#include "base/json_writer.h"
#include "base/url.h"

namespace plugin {

namespace {

// Searching resumes after the inserted text, so a value containing `from` is not replaced again.
// `from` must not be empty, or the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

void appendLabelQuery(std::string& out, const tagMap& labels, std::string_view separator) {
  bool first = true;
  for (const auto& [tag, value] : labels) {
    if (!first) out += separator;
    first = false;
    out += "var-";
    base::appendQueryEscape(out, tag);
    out += '=';
    base::appendQueryEscape(out, value);
  }
}

linkTemplate makeLinkTemplate(const Dashboard& d) {
  linkTemplate t;
  if (d.Type != typeDashDB) return t;
  auto link = base::parseURL(d.URL);
  if (!link.ok()) {
    t.how = linkTemplate::kind::unusable;
    return t;
  }
  // Written with a marker for its query; what stands around the marker stands around any query.
  // The marker's control bytes cannot be in a link that parsed, so it is found once.
  constexpr std::string_view marker = "\x01\x02\x03";
  t.ownQuery = link->rawQuery;
  link->rawQuery = std::string(marker);
  const std::string written = link->toString();
  const std::size_t at = written.find(marker);
  // Without exactly one marker the cut is ambiguous: the kind stays `other`, and fillLink parses
  // the link for each label set.
  if (at == std::string::npos || written.find(marker, at + 1) != std::string::npos) {
    t.ownQuery.clear();
    return t;
  }
  t.head = written.substr(0, at);
  t.tail = written.substr(at + marker.size());
  t.how = linkTemplate::kind::split;
  // Inside a JSON string: the quotes appendJSONString adds are cut off.
  auto inJSON = [](std::string_view s) {
    std::string quoted;
    base::appendJSONString(quoted, s);
    return quoted.substr(1, quoted.size() - 2);
  };
  // For "/d/a?orgId=1" this is "/d/a?orgId=1" plus the separator, escaped for JSON; with no own
  // query it ends at the '?'.
  t.jsonHead = inJSON(t.head + t.ownQuery + (t.ownQuery.empty() ? "" : "&"));
  t.jsonTail = inJSON(t.tail);
  return t;
}

void fillSplit(const linkTemplate& link, const tagMap& labels, std::string& url) {
  url.clear();
  url.reserve(link.head.size() + link.ownQuery.size() + link.tail.size() + 64);
  url += link.head;
  url += link.ownQuery;
  // The '&' is written even when labels are empty, as the slow way in fillLink does.
  if (!link.ownQuery.empty()) url += '&';
  appendLabelQuery(url, labels);
  url += link.tail;
}

bool splitFills(const linkTemplate* link, const tagMap& labels) {
  return link != nullptr && link->how == linkTemplate::kind::split &&
         (!link->ownQuery.empty() || !labels.empty());
}

bool fillLink(const Dashboard& d, const tagMap& labels, const linkTemplate* link,
              std::string& url) {
  // Every false return leaves `url` untouched.
  if (link != nullptr && link->how == linkTemplate::kind::unusable) return false;
  if (splitFills(link, labels)) {
    fillSplit(*link, labels, url);
    return true;
  }
  if (d.Type == typeDashDB) {
    base::queryValues params;
    for (const auto& [tag, value] : labels) params.set("var-" + tag, value);
    auto parsed = base::parseURL(d.URL);
    if (!parsed.ok()) return false;
    std::string encoded = params.encode();
    // The link's own query stays first and unchanged, so "var-a=1" filled with a=2 gives
    // "var-a=1&var-a=2".
    parsed->rawQuery = parsed->rawQuery.empty() ? encoded : parsed->rawQuery + "&" + encoded;
    url = parsed->toString();
    return true;
  }
  if (d.Type == typeSceneDB) {
    url = d.URL;
    // A placeholder without a label stays in the link, and a label without a placeholder adds
    // nothing.
    for (const auto& [tag, value] : labels) {
      replaceAll(url, "${" + tag + "}", base::queryEscape(value));
    }
    return true;
  }
  return false;
}

bool applyTagValues(const Dashboard& d, const tagMap& labels, Dashboard& out,
                    const linkTemplate* link) {
  std::string url;
  if (!fillLink(d, labels, link, url)) {
    out = Dashboard{};
    return false;
  }
  // Copied only once the link is known to work; a failure has already left an empty record.
  out = d;
  out.URL = std::move(url);
  return true;
}

bool applyTagValues(const Dashboard& d, const tagMap& labels, Dashboard& out) {
  return applyTagValues(d, labels, out, nullptr);
}

}  // namespace plugin
