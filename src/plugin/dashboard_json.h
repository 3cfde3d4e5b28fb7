// The JSON form of the routes' dashboards, and the parts of it written once instead of once per
// result: a dashboard's object without its link and match (`dashboardJSON`, once per cached
// list) and a label set's share of every result it fills (`labelsJSON`, once per search). Writing
// a result from its parts is mostly copying; the bytes are those of writeDashboard of the record.
//
// Everything here is pure; parts are immutable once written and may be shared by any number of
// threads.
//
//   std::string out;
//   base::jsonWriter w(out);
//   writeDashboards(w, dashboards);  // [{"uid":...,"title":...,"url":...,...}]
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "plugin/dashboard_match.h"
#include "plugin/dashboard_record.h"

namespace plugin {

// A dashboard's JSON object as writeDashboard writes it without its link's value and its match:
// `text` is cut at `urlAt`, where the link's value goes, and at `matchAt`, where the match goes.
struct dashboardJSON {
  std::string text;
  std::size_t urlAt = 0;
  std::size_t matchAt = 0;
};
dashboardJSON writeDashboardParts(const Dashboard& d);

// A label set's share of every result it fills: the values' form encoding as it stands inside a
// JSON string (every byte of a form encoding is plain in JSON but the '&' between values), and
// the match members ("queryMatchType", "queryMatchValues"), each with its leading comma.
struct labelsJSON {
  std::string query;
  std::string match;
};
labelsJSON writeLabelsParts(std::string_view matchType, const tagMap& labels);

// Appends one Dashboard as a JSON object (fields in declaration order, empty optional fields
// left out).
void writeDashboard(base::jsonWriter& w, const Dashboard& d);
// The same bytes as writeDashboard(w, toDashboard(m)), without the copy.
void writeDashboard(base::jsonWriter& w, const dashboardMatch& m);
// Appends a JSON array of dashboards ([] when empty).
void writeDashboards(base::jsonWriter& w, const std::vector<Dashboard>& list);

}  // namespace plugin
