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
            switch (r.beginArray("[][]string")) {
              case base::jsonReader::open::null:
                s.Values.clear();
                return;
              case base::jsonReader::open::mismatch:
                return;
              case base::jsonReader::open::value:
                break;
            }
            std::size_t i = 0;
            while (r.nextElement()) {
              if (i >= s.Values.size()) s.Values.emplace_back();
              base::jsondetail::decodeStringArray(r, s.Values[i], "[]string", "string");
              ++i;
            }
            if (!r.failed()) s.Values.resize(i);
          },
          "[][]string", "[]string", nullptr};
}

const base::jsonRecordSpec<influxResponse>& influxResponseSpec() {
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

influxClient::influxClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient)
    : influxClient(cfg, std::move(httpClient), influxBaseURL(cfg)) {}

influxClient::influxClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient,
                           std::string baseURL)
    : baseURL_(std::move(baseURL)), httpClient_(std::move(httpClient)), config_(cfg) {}

std::shared_ptr<influxClient> newInfluxClient(const devConfig& cfg,
                                              std::shared_ptr<host::httpClient> httpClient) {
  return std::make_shared<influxClient>(cfg, std::move(httpClient));
}

std::string influxClient::queryURL(std::string_view db, std::string_view query) const {
  base::queryValues params;
  params.set("db", db);
  params.set("q", query);
  return baseURL_ + "/query?" + params.encode();
}

host::task<base::result<std::vector<std::string>>> influxClient::queryTagValues(
    const host::context& ctx, std::string db, std::string query, requestAuth auth,
    std::chrono::steady_clock::duration* elapsed) const {
  const std::string address = queryURL(db, query);
  if (auto parsed = base::parseURL(address); !parsed.ok()) {
    host::logger().error("Failed to create InfluxDB request", {{"error", parsed.err()}});
    co_return parsed.err();
  }
  host::logger().debug("InfluxDB queryTagValues request", {{"url", base::redactURL(address)}});
  upstreamAnswer answer = co_await getFromUpstream(*httpClient_, ctx, address, config_, auth,
                                                   authTarget::lumeno, "influxdb");
  if (elapsed != nullptr) *elapsed = answer.got.elapsed;
  base::result<host::httpResponse>& resp = answer.got.response;
  const int status = answer.status;
  if (status == 0) co_return base::wrapError("request failed", resp.err());
  if (status != 200) {
    co_return base::newError("InfluxDB returned status " + std::to_string(status));
  }
  if (!resp.ok()) {
    host::logger().error("Failed to read InfluxDB response", {{"error", resp.err()}});
    co_return base::wrapError("failed to read response", resp.err());
  }
  base::decodeDeadlineScope inTime(resp->deadline);
  co_return tagValuesFromInfluxAnswer(resp->body);
}

base::result<std::vector<std::string>> tagValuesFromInfluxAnswer(std::string_view body) {
  influxResponse answer;
  if (base::error err = base::unmarshalJSON(body, answer, influxResponseSpec())) {
    return base::wrapError("failed to parse response", err);
  }
  std::vector<std::string> values;
  if (answer.Results.empty()) return values;
  std::unordered_set<std::string_view> seen;
  for (const influxSeries& series : answer.Results.front().Series) {
    for (const std::vector<std::string>& row : series.Values) {
      if (row.size() < 2) continue;
      if (seen.insert(row[1]).second) values.push_back(row[1]);
    }
  }
  return values;
}

}  // namespace plugin
