#include "plugin/route.h"

#include <algorithm>
#include <utility>

#include "plugin/dashboard_json.h"
#include "plugin/grafana_client.h"

namespace plugin {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

void writeJSONHeader(host::responseWriter& w, int status) {
  w.header()["Content-Type"] = {"application/json"};
  w.writeHeader(status);
}

void writeJSON(host::responseWriter& w, int status, std::string body) {
  body += '\n';
  writeJSONHeader(w, status);
  w.write(std::move(body));
}

void writeJSONError(host::responseWriter& w, int status, std::string_view msg) {
  std::string body;
  base::jsonWriter json(body);
  json.beginObject();
  json.key("message");
  json.string(msg);
  json.key("status");
  // A code missing from reasonPhrase, such as 418, gives "status": "" in the body.
  json.string(reasonPhrase(status));
  json.endObject();
  writeJSON(w, status, std::move(body));
}

void writeBodyError(host::responseWriter& w, const base::error& err) {
  if (err.as<base::bodyTooLargeError>() != nullptr) {
    writeJSONError(w, 413, "request body too large: " + err.text());
  } else {
    writeJSONError(w, 400, "invalid request body: " + err.text());
  }
}

void writeSearchError(host::responseWriter& w, const base::error& err) {
  // Both tests are needed: an upstream 404, say, still becomes a 500 here.
  if (const auto* up = err.as<upstreamHTTPError>();
      up != nullptr && (up->status == 401 || up->status == 403)) {
    writeJSONError(w, up->status, up->msg);
  } else {
    writeJSONError(w, 500, "search failed: " + err.text());
  }
}

namespace {

// Room for the record that takes a part past its size.
constexpr std::size_t partSlack = std::size_t{16} * 1024;

// Writes the array of the records `next` writes one at a time (false when there are no more),
// of which there are at most `bound`, sending `part` whenever it is full. `count`, when given,
// receives how many were written.
template <class WriteNext>
host::task<bool> writeInParts(host::responseWriter& w, base::jsonWriter& json, std::string& part,
                              WriteNext next, std::size_t bound, std::size_t* count) {
  json.beginArray();
  const std::size_t start = part.size();
  std::size_t each = 0;  // the size of the first record written
  // Results are much alike: room for the records still to come, as large as the first with an
  // eighth to spare, and at most one part, so that the part is not copied as it grows.
  auto makeRoom = [&](std::size_t records) {
    part.reserve(part.size() + std::min(host::answerPartBytes + partSlack, records * each * 9 / 8));
  };
  std::size_t written = 0;
  for (; next(); ++written) {
    const std::size_t left = bound > written ? bound - written - 1 : 0;
    if (written == 0) {
      each = part.size() - start;
      makeRoom(left);
    }
    if (part.size() >= host::answerPartBytes) {
      w.write(std::move(part));
      part.clear();  // `json` goes on writing into it
      makeRoom(left);
      bool more = co_await w.flush();
      if (!more) co_return false;
    }
  }
  json.endArray();
  if (count != nullptr) *count = written;
  co_return true;
}

template <class Record>
host::task<bool> writeListInParts(host::responseWriter& w, base::jsonWriter& json,
                                  std::string& part, const std::vector<Record>& list) {
  std::size_t i = 0;
  auto next = [&] {
    if (i == list.size()) return false;
    writeDashboard(json, list[i++]);
    return true;
  };
  co_return co_await writeInParts(w, json, part, next, list.size(), nullptr);
}

}  // namespace

host::task<bool> writeDashboardsInParts(host::responseWriter& w, base::jsonWriter& json,
                                        std::string& part, const std::vector<Dashboard>& list) {
  return writeListInParts(w, json, part, list);
}

host::task<bool> writeDashboardsInParts(host::responseWriter& w, base::jsonWriter& json,
                                        std::string& part,
                                        const std::vector<dashboardMatch>& list) {
  return writeListInParts(w, json, part, list);
}

host::task<bool> writeDashboardsInParts(host::responseWriter& w, base::jsonWriter& json,
                                        std::string& part, matchSource& source,
                                        std::size_t* count) {
  dashboardMatch m;
  auto next = [&] {
    if (!source.next(m)) return false;
    writeDashboard(json, m);
    return true;
  };
  co_return co_await writeInParts(w, json, part, next, source.bound(), count);
}

}  // namespace plugin
