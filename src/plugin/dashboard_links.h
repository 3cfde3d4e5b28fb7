// The links of search results: a dashboard's link with a label set filled in, as Go's backend
// writes it. A Grafana dashboard ("dash-db") gets the labels as "var-<tag>" query parameters
// after its own query; a scene page ("scene-db") has each "${<tag>}" in its link replaced by the
// escaped value.
//
// A `linkTemplate` is a "dash-db" link parsed once per dashboard list, so that filling it for
// each label set is concatenation. Everything here is pure; templates are immutable once made
// and may be shared by any number of threads.
//
//   const linkTemplate link = makeLinkTemplate(d);  // d.URL "/d/a?orgId=1"
//   std::string url;
//   fillLink(d, {{"service", "web"}}, &link, url);   // "/d/a?orgId=1&var-service=web"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/dashboard_record.h"

namespace plugin {

// A "dash-db" link parsed once, so that filling it is concatenation. applyTagValues writes the
// link with its query replaced by the link's own raw query, "&" and the values' form encoding;
// everything around the query stays the same for every value, so it is kept as `head` (up to
// and including the '?') and `tail` (the fragment, if any).
struct linkTemplate {
  enum class kind : std::uint8_t {
    other,     // not "dash-db", or a link whose writing could not be split: fill the slow way
    unusable,  // a "dash-db" link that does not parse: applyTagValues drops the dashboard
    split,
  };
  kind how = kind::other;
  std::string head;
  std::string ownQuery;
  std::string tail;
  // For a split template, what stands before the values' form encoding (head, own query and its
  // '&') and after it (tail), as they stand inside a JSON string.
  std::string jsonHead;
  std::string jsonTail;
};
linkTemplate makeLinkTemplate(const Dashboard& d);

// The link of d with `labels` filled in, as applyTagValues writes it, into `url`; false when the
// link cannot be parsed or d's type is neither "dash-db" nor "scene-db". `link`, when given, is
// makeLinkTemplate(d).
bool fillLink(const Dashboard& d, const tagMap& labels, const linkTemplate* link, std::string& url);

// A copy of d with the label values filled into its link. False (and an empty record) when the
// link cannot be parsed or d's type is neither "dash-db" nor "scene-db".
bool applyTagValues(const Dashboard& d, const tagMap& labels, Dashboard& out);
// applyTagValues, with d's link template (makeLinkTemplate(d)) when given: the same record.
bool applyTagValues(const Dashboard& d, const tagMap& labels, Dashboard& out,
                    const linkTemplate* link);

// True when `link` is a split template that fills with `labels` by concatenation: the query must
// not come out empty (it would be written without its '?'), so the template's own query or
// `labels` must hold something.
bool splitFills(const linkTemplate* link, const tagMap& labels);

// A split template filled with `labels`, into `url`. REQUIRES: splitFills(&link, labels).
void fillSplit(const linkTemplate& link, const tagMap& labels, std::string& url);

// Appends the labels as a form query, as url.Values{"var-<tag>": {value}}.Encode() writes them:
// keys in order (a tagMap is ordered by tag, and "var-" keeps that order), each key and value
// escaped, `separator` between them.
void appendLabelQuery(std::string& out, const tagMap& labels, std::string_view separator = "&");

}  // namespace plugin
