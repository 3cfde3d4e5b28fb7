// What every route of the plugin shares: the `handler` interface the app registers, and the
// pieces of an answer that all JSON routes write alike (success and error bodies, the reading of
// a JSON request body, Grafana's refusals passed on, and a dashboard list written in parts).
//
// Everything here is stateless and thread-safe.
//
//   searchRequest req;
//   if (!readJSONBody(w, r, req, searchRequestSpec())) co_return;  // 413 or 400 written
//   ...
//   writeJSON(w, 200, std::move(body));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "host/async.h"
#include "host/http.h"

namespace plugin {

struct Dashboard;
struct dashboardMatch;

// A route handler: adds its paths to the router. The router keeps references to the handler,
// so the handler must outlive the router (the app owns both).
using handler = host::routeSet;

// Go's net/http reason phrase for the codes the routes answer with; "" for any other.
std::string_view reasonPhrase(int status);

// Sets "Content-Type: application/json" and the status; the body follows through `w`.
void writeJSONHeader(host::responseWriter& w, int status);

// A whole JSON answer: the header, then `body` and a newline.
void writeJSON(host::responseWriter& w, int status, std::string body);

// Writes {"message": msg, "status": <reason phrase of status>} and a newline, with
// "Content-Type: application/json" and the status code.
void writeJSONError(host::responseWriter& w, int status, std::string_view msg);

// The most bytes of a request body the routes read (1 MiB).
inline constexpr std::size_t maxBodyBytes = std::size_t{1} << 20;

// Answers a request body that could not be read: 413 "request body too large: <cause>" when it
// is longer than maxBodyBytes, otherwise 400 "invalid request body: <cause>".
void writeBodyError(host::responseWriter& w, const base::error& err);

// Reads the request body as JSON into `out`. False when it could not: the 413 or 400 answer is
// then written, and the handler writes nothing more.
template <typename T>
bool readJSONBody(host::responseWriter& w, const host::request& r, T& out,
                  const base::jsonRecordSpec<T>& spec) {
  base::error err = base::decodeJSONBody(r.body, maxBodyBytes, out, spec);
  if (!err) return true;
  writeBodyError(w, err);
  return false;
}

// Answers a search whose upstream work failed: Grafana's 401 and 403 are passed on with
// Grafana's message; anything else is 500 "search failed: <cause>".
void writeSearchError(host::responseWriter& w, const base::error& err);

// Appends the JSON array of `list` through `json`, which writes into `part`, and sends `part`
// through `w` as one part of the answer whenever it reaches host::answerPartBytes, so a large
// answer keeps about one part in memory. The bytes are those of writeDashboards. The status and
// headers must be set before. False when the caller went away: write nothing more.
host::task<bool> writeDashboardsInParts(host::responseWriter& w, base::jsonWriter& json,
                                        std::string& part, const std::vector<Dashboard>& list);
host::task<bool> writeDashboardsInParts(host::responseWriter& w, base::jsonWriter& json,
                                        std::string& part, const std::vector<dashboardMatch>& list);

// Results given one at a time, so that an answer is written without ever holding all of them.
class matchSource {
 public:
  virtual ~matchSource() = default;
  // The next result into `m`; false when there are no more. `m` is written before the next call.
  virtual bool next(dashboardMatch& m) = 0;
  // How many results there are at most, of those not given yet (room is reserved by it).
  virtual std::size_t bound() const = 0;
};

// The same for the results of `source`, written as they are given; `count`, when given,
// receives how many there were (when the answer was written to its end).
host::task<bool> writeDashboardsInParts(host::responseWriter& w, base::jsonWriter& json,
                                        std::string& part, matchSource& source,
                                        std::size_t* count = nullptr);

}  // namespace plugin
