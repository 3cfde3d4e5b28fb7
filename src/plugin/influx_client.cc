/*
 * Runs tag-value statements against InfluxDB and reduces each JSON answer to a list of distinct
 * strings. queryEach creates one queryTagValues task per statement and waits for them together;
 * queryTagValues builds the URL, checks that it parses, sends the request through getFromUpstream
 * and leaves the body to tagValuesFromInfluxAnswer. Decoding is driven by record specs that mirror
 * the nesting of results, series and rows.
 */
#include "plugin/influx_client.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "base/json_reader.h"
#include "base/url.h"
#include "host/log.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

namespace {

// InfluxDB's JSON result format, as far as it is read.
struct influxSeries {
  std::vector<std::vector<std::string>> Values;  // "values": rows of [key, value]
};
struct influxResult {
  std::vector<influxSeries> Series;  // "series"
};
struct influxResponse {
  std::vector<influxResult> Results;  // "results": one per statement
};

// "values": an array of string arrays; null clears it, a null entry reads as "".
base::jsonField<influxSeries> valuesField() {
  return {"values",
          [](base::jsonReader& r, influxSeries& s, const base::jsonField<influxSeries>&) {
            base::jsondetail::decodeArray(
                r, s.Values, "[][]string", [](base::jsonReader& rr, std::vector<std::string>& row) {
                  base::jsondetail::decodeStringArray(rr, row, "[]string", "string");
                });
          },
          "[][]string", "[]string", nullptr};
}

const base::jsonRecordSpec<influxResponse>& influxResponseSpec() {
  // Built innermost first, since each spec is an argument of the next. As function statics they
  // are made once, on the first call, and last until the program ends, so the returned reference
  // stays valid.
  static const base::jsonRecordSpec<influxSeries> seriesSpec("plugin.influxSeries",
                                                             {valuesField()});
  static const base::jsonRecordSpec<influxResult> resultSpec(
      "plugin.influxResult",
      {base::jsonRecords<&influxResult::Series>("series", seriesSpec, "[]plugin.influxSeries")});
  static const base::jsonRecordSpec<influxResponse> responseSpec(
      "plugin.influxResponse", {base::jsonRecords<&influxResponse::Results>(
                                   "results", resultSpec, "[]plugin.influxResult")});
  return responseSpec;
}

}  // namespace

std::shared_ptr<influxClient> newInfluxClient(const devConfig& cfg,
                                              std::shared_ptr<host::httpClient> httpClient) {
  return std::make_shared<influxClient>(cfg, std::move(httpClient), influxBaseURL(cfg));
}

std::string influxClient::queryURL(std::string_view db, std::string_view query) const {
  base::queryValues params;
  params.set("db", db);
  params.set("q", query);
  return endpoint_.baseURL + "/query?" + params.encode();
}

host::task<base::result<std::vector<std::string>>> influxClient::queryTagValues(
    const host::context& ctx, std::string db, std::string query, requestAuth auth,
    std::chrono::steady_clock::duration* elapsed) const {
  const std::string address = queryURL(db, query);
  // Returning here leaves *elapsed unwritten, so queryEach logs 0 ms for such a statement.
  if (auto parsed = base::parseURL(address); !parsed.ok()) {
    host::logger().error("Failed to create InfluxDB request", {{"error", parsed.err()}});
    co_return parsed.err();
  }
  host::logger().debug("InfluxDB queryTagValues request", {{"url", base::redactURL(address)}});
  base::result<host::httpResponse> resp =
      co_await getFromUpstream(endpoint_, ctx, address, auth, elapsed);
  if (!resp.ok()) co_return resp.err();
  base::decodeDeadlineScope inTime(resp->deadline);
  co_return tagValuesFromInfluxAnswer(resp->body);
}

host::task<std::vector<influxClient::tagValues>> influxClient::queryEach(
    const host::context& ctx, const std::vector<statement>& statements, const requestAuth& auth,
    std::string_view logMessage) const {
  // Sized once and never resized, because each query keeps a pointer to its own slot until whenAll
  // returns.
  std::vector<std::chrono::steady_clock::duration> took(statements.size());
  std::vector<host::task<tagValues>> queries;
  queries.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // The database and statement are copied into each task, while ctx is held by reference and has
    // to stay alive until whenAll is done.
    queries.push_back(queryTagValues(ctx, statements[i].db, statements[i].query, auth, &took[i]));
  }
  std::vector<tagValues> results = co_await host::whenAll(std::move(queries));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    host::logger().debug(logMessage, {{"db", statements[i].db}, {"ms", wholeMS(took[i])}});
  }
  co_return results;
}

base::result<std::vector<std::string>> tagValuesFromInfluxAnswer(std::string_view body) {
  influxResponse answer;
  if (base::error err = base::unmarshalJSON(body, answer, influxResponseSpec())) {
    return base::wrapError("failed to parse response", err);
  }
  std::vector<std::string> values;
  if (answer.Results.empty()) return values;
  // The views point at strings inside answer, which does not change during the loop; views into
  // values could dangle when that vector grows and moves its strings.
  std::unordered_set<std::string_view> seen;
  // Only the first result is read, but its series share one seen set: rows [host, a], [host, b] in
  // one series and [host, a] in the next give a, b.
  for (const influxSeries& series : answer.Results.front().Series) {
    for (const std::vector<std::string>& row : series.Values) {
      // The value is the second entry; a shorter row has none and is skipped without failing the
      // answer.
      if (row.size() < 2) continue;
      if (seen.insert(row[1]).second) values.push_back(row[1]);
    }
  }
  return values;
}

}  // namespace plugin
