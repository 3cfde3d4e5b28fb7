// The dashboards of one answer of Grafana's search API, as the dashboard cache keeps them, and
// the reading of that answer.
//
// A dashboardList owns the answer's text and the hits that view it (strings written with escapes
// are decoded into strings of its own): reading an answer of 50,000 dashboards copies no string
// and makes a handful of allocations rather than one per string. A list is move-only and not
// changed once built; any number of threads may read it.
//
//   base::result<dashboardList> list = decodeDashboards(std::move(resp->body));
//   if (!list.ok()) return base::wrapError("failed to parse dashboard response", list.err());
//   for (const dashboardHit& d : *list) ...
//
// decodeDashboards reads a well-formed answer with simdjson and gives everything it cannot read
// exactly as Go's encoding/json would (any syntax or type error, invalid UTF-8, null where a
// value is wanted, numbers out of range, ...) to the Go-compatible reader of base/json_reader,
// which decodeDashboardsGoReader runs on its own. Both give the same list or the same error for
// every input; the second exists so that the two can be compared.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugin/dashboard_record.h"

namespace plugin {

class dashboardList {
 public:
  using const_iterator = std::vector<dashboardHit>::const_iterator;

  dashboardList() = default;
  dashboardList(dashboardList&&) noexcept = default;
  dashboardList& operator=(dashboardList&&) noexcept = default;
  dashboardList(const dashboardList&) = delete;
  dashboardList& operator=(const dashboardList&) = delete;

  const_iterator begin() const { return hits_.begin(); }
  const_iterator end() const { return hits_.end(); }
  std::size_t size() const { return hits_.size(); }
  bool empty() const { return hits_.empty(); }
  const dashboardHit& operator[](std::size_t i) const { return hits_[i]; }

 private:
  friend class dashboardListBuilder;

  // The views of hits_ and tags_ point into these two; neither moves its bytes when the list is
  // moved (text_ is never kept inside the string object).
  std::string text_;  // the answer and simdjson's padding, or (read by the Go reader) the strings
  std::deque<std::string> decoded_;     // strings with escapes, decoded
  std::vector<std::string_view> tags_;  // the tags of all hits, hit after hit
  std::vector<dashboardHit> hits_;
};

// Same hits with the same field values, in the same order.
bool operator==(const dashboardList& a, const dashboardList& b);

// Reads Grafana's answer (a JSON array of JsonDashboard, Go's json.Unmarshal rules) and keeps the
// hits whose UID is not excluded (isExcludedDashboardUID), in the answer's order; JSON null gives
// an empty list. Fails with the reader's error (a jsonSyntaxError, a jsonTypeError, or a
// decodeDeadlineError once the thread's decodeDeadlineScope has passed). The list keeps `body`
// and views its bytes; with 64 bytes of spare capacity they are neither copied nor moved.
base::result<dashboardList> decodeDashboards(std::string body);

// decodeDashboards with the Go-compatible reader only.
base::result<dashboardList> decodeDashboardsGoReader(std::string_view body);

}  // namespace plugin
