#include "plugin/lumeno_client.h"

#include <string>
#include <utility>

#include "base/json_reader.h"
#include "base/url.h"
#include "host/log.h"

namespace plugin {

namespace {

// One element of the `data` list: its members in document order as raw JSON (the last
// occurrence of a key wins when looking up). `present` is false for a null element.
struct listElement {
  bool present = false;
  std::vector<std::pair<std::string, std::string>> members;

  // Searches backwards so that the last duplicate is found first: {"name":"a","name":"b"} yields
  // "b" with its quotes, as values are kept raw. The pointer is valid only while members is
  // unchanged.
  const std::string* member(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first == key) return &it->second;
    }
    return nullptr;
  }
};

// `data` as a list of objects (Go's []map[string]interface{}); null gives an empty list.
base::error decodeListElements(std::string_view raw, std::vector<listElement>& out) {
  return base::runJSONDecode(raw, false, 0, [&out](base::jsonReader& r) {
    if (r.beginArray("[]map[string]interface {}") != base::jsonReader::open::value) return;
    while (r.nextElement()) {
      // Added before the element's kind is known, so a null still takes a slot and the index
      // logged later is the position in the document's list.
      listElement& e = out.emplace_back();
      if (r.beginObject("map[string]interface {}") != base::jsonReader::open::value) continue;
      e.present = true;
      std::string_view key;
      while (r.nextKey(key)) {
        // Copied before readRaw moves the reader on, so the view is not needed afterwards.
        std::string k(key);
        e.members.emplace_back(std::move(k), std::string(r.readRaw()));
      }
    }
  });
}

// The list envelope the analytics server answers with. "data" is kept as raw JSON and decoded
// in a second step, so a wrong shape of the list is told apart from a body that is not JSON.
struct lumenoListResponse {
  std::string Data;  // "data"; empty when the member is absent
};

const base::jsonRecordSpec<lumenoListResponse>& lumenoListResponseSpec() {
  static const base::jsonRecordSpec<lumenoListResponse> spec(
      "plugin.lumenoListResponse", {base::jsonRaw<&lumenoListResponse::Data>("data")});
  return spec;
}

std::vector<std::string> namesFromLumenoList(std::string_view rawData, std::string_view path,
                                             std::string_view field) {
  std::vector<listElement> elems;
  if (base::error err = decodeListElements(rawData, elems)) {
    host::logger().warn("Unexpected Lumeno API response shape", {{"path", path}, {"error", err}});
    return {};
  }
  std::vector<std::string> names;
  names.reserve(elems.size());
  host::elementLogBudget missing;
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string* value = elems[i].member(field);
    if (value == nullptr || value->empty() || value->front() != '"') {
      if (missing.take()) {
        host::logger().warn("Missing field in Lumeno API response",
                            {{"index", static_cast<long long>(i)}, {"field", field}});
      }
      continue;
    }
    const std::string* exclude = elems[i].member("exclude");
    if (exclude != nullptr && *exclude == "true") continue;
    // A raw member that begins with a quote is one whole string literal.
    std::string name;
    base::unquoteJSONString(*value, name);
    names.push_back(std::move(name));
  }
  if (missing.skipped() > 0) {
    host::logger().warn("Missing field in more elements of Lumeno API response",
                        {{"path", path}, {"field", field}, {"skipped", missing.skipped()}});
  }
  return names;
}

}  // namespace

std::shared_ptr<lumenoClient> newLumenoClient(const devConfig& cfg,
                                              std::shared_ptr<host::httpClient> httpClient) {
  return std::make_shared<lumenoClient>(cfg, std::move(httpClient), lumenoBaseURL(cfg));
}

host::task<base::result<std::string>> lumenoClient::getBody(
    const host::context& ctx, std::string path, requestAuth auth,
    std::chrono::steady_clock::duration* elapsed,
    std::chrono::steady_clock::time_point* deadline) const {
  const std::string url = endpoint_.baseURL + path;
  if (auto parsed = base::parseURL(url); !parsed.ok()) co_return parsed.err();
  host::logger().debug("Lumeno API request", {{"url", base::redactURL(url)}});
  base::result<host::httpResponse> resp =
      co_await getFromUpstream(endpoint_, ctx, url, auth, elapsed);
  if (!resp.ok()) co_return resp.err();
  // Handed out separately because only the body is returned; on an error it is left untouched.
  if (deadline != nullptr) *deadline = resp->deadline;
  co_return std::move(resp->body);
}

host::task<base::result<std::vector<std::string>>> lumenoClient::fetchList(
    const host::context& ctx, std::string path, std::string field, requestAuth auth,
    std::chrono::steady_clock::duration* elapsed) const {
  // The maximum stands for no limit until getBody stores the answer's own deadline.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  base::result<std::string> body = co_await getBody(ctx, path, std::move(auth), elapsed, &deadline);
  if (!body.ok()) co_return body.err();
  base::decodeDeadlineScope inTime(deadline);
  co_return namesFromLumenoAnswer(*body, path, field);
}

base::result<std::vector<std::string>> namesFromLumenoAnswer(std::string_view body,
                                                             std::string_view path,
                                                             std::string_view field) {
  lumenoListResponse envelope;
  if (base::error err = base::unmarshalJSON(body, envelope, lumenoListResponseSpec())) {
    return base::wrapError("failed to parse response", err);
  }
  return namesFromLumenoList(envelope.Data, path, field);
}

}  // namespace plugin
