/*
 * Serves exact searches, where the caller names a label type and its values instead of a free
 * text. A request is fully validated before Grafana is contacted; then the dashboard list is cut
 * down to the wanted UIDs, and matches are streamed as they are found, scene pages first. Each
 * failure is answered before the 200 header goes out, because the status can't change after that.
 * Label sets are kept as one flat array, which parseLabels fills and at reads back one set at a
 * time.
 */
#include "plugin/search_handler.h"

#include <algorithm>
#include <unordered_set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "host/log.h"
#include "plugin/constants.h"
#include "plugin/route.h"
#include "plugin/scene_db.h"

namespace plugin {

// labels stays raw JSON here because its shape depends on type: objects for protocol, strings for
// the others. parseLabels decodes it once the type is known.
const base::jsonRecordSpec<exactSearchRequest>& exactSearchRequestSpec() {
  static const base::jsonRecordSpec<exactSearchRequest> spec(
      "plugin.exactSearchRequest",
      {
          base::jsonString<&exactSearchRequest::Type>("type", "plugin.SearchType"),
          base::jsonStrings<&exactSearchRequest::DashboardUIDs>("dashboardUIDs"),
          base::jsonRaw<&exactSearchRequest::Labels>("labels"),
      });
  return spec;
}

namespace {

const base::jsonRecordSpec<protocolLabel>& protocolLabelSpec() {
  static const base::jsonRecordSpec<protocolLabel> spec(
      "plugin.protocolLabel", {
                                  base::jsonString<&protocolLabel::Transport>("transport"),
                                  base::jsonString<&protocolLabel::Protocol>("protocol"),
                              });
  return spec;
}

}  // namespace

// Rebuilds set j from the flat array, where each set takes tags.size() consecutive values: with
// the tags transport and protocol, set 1 is values[2] and values[3]. The result is scratch itself,
// so the next call with the same scratch overwrites it.
const tagMap& exactLabels::at(std::size_t j, tagMap& scratch) const {
  // The keys are inserted once and later calls replace only the values. Just the size is compared,
  // so a scratch must not be shared between label sets with different tags.
  if (scratch.size() != tags.size()) {
    scratch.clear();
    for (const Tag& t : tags) scratch.emplace(t, std::string());
  }
  for (std::size_t k = 0; k < tags.size(); ++k) {
    scratch.find(tags[k])->second = values[j * tags.size() + k];
  }
  return scratch;
}

// Expects a type that handleSearch has already accepted: anything other than protocol is read as a
// list of strings under a single tag.
base::result<exactLabels> parseLabels(const exactSearchRequest& req) {
  exactLabels sets;
  if (req.Type == "protocol") {
    std::vector<protocolLabel> labels;
    if (base::error err = base::unmarshalJSONArray(req.Labels, labels, protocolLabelSpec(),
                                                   "[]plugin.protocolLabel")) {
      return base::newError("labels must be an array of {transport, protocol} objects for type " +
                            base::goQuote(req.Type) + ": " + err.text());
    }
    if (labels.empty()) return base::newError("labels must not be empty");
    sets.tags = {"transport", "protocol"};
    sets.values.reserve(2 * labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].Transport.empty() || labels[i].Protocol.empty()) {
        return base::newError("labels[" + std::to_string(i) +
                              "]: transport and protocol must not be empty");
      }
      // Transport goes before protocol, matching the order of sets.tags, on which the index
      // arithmetic in exactLabels::at relies.
      sets.values.push_back(std::move(labels[i].Transport));
      sets.values.push_back(std::move(labels[i].Protocol));
    }
    return sets;
  }
  // One tag per set means that the strings already have the flat layout, so they are decoded
  // straight into values.
  if (base::error err = base::unmarshalJSONStrings(req.Labels, sets.values)) {
    return base::newError("labels must be an array of strings for type " + base::goQuote(req.Type) +
                          ": " + err.text());
  }
  if (sets.values.empty()) return base::newError("labels must not be empty");
  const std::vector<Tag>& tags = tagsByType(req.Type);
  sets.tags = {tags.empty() ? Tag() : tags.front()};
  return sets;
}

// An empty result means no restriction. No UIDs in the request selects the defaults of the type,
// and the single entry "all" lifts the filter; beside other entries, "all" is compared like an
// ordinary UID.
std::vector<std::string> targetUIDs(const exactSearchRequest& req) {
  if (req.DashboardUIDs.empty()) return detailsDashboardUIDs(req.Type);
  if (req.DashboardUIDs.size() == 1 && req.DashboardUIDs.front() == "all") return {};
  return req.DashboardUIDs;
}

std::pair<std::vector<Dashboard>, std::vector<Dashboard>> targetDashboards(
    const dashboardList& grafana, const std::vector<Dashboard>& scene,
    const exactSearchRequest& req) {
  const std::vector<std::string> uids = targetUIDs(req);
  // The set holds views into the strings of uids, so uids must outlive it and stay unchanged.
  const std::unordered_set<std::string_view> wanted(uids.begin(), uids.end());
  auto isTarget = [&wanted](std::string_view uid) {
    return wanted.empty() || wanted.count(uid) != 0;
  };
  std::pair<std::vector<Dashboard>, std::vector<Dashboard>> targets;
  // Only target dashboards can yield results, so convert just those (the list may be long).
  for (const dashboardHit& hit : grafana) {
    if (isTarget(hit.UID)) targets.first.push_back(toDashboard(hit));
  }
  for (const Dashboard& d : scene) {
    if (isTarget(d.UID)) targets.second.push_back(d);
  }
  // Grafana targets come first and scene targets second, the reverse of the answer order; the
  // caller unpacks them by position.
  return targets;
}

void searchHandler::RegisterRoutes(host::router& router) {
  router.handle(
      "/v2/search",
      [this](host::responseWriter& w, const host::request& r) { return handleSearch(w, r); },
      host::runsOn::workerPool);
}

host::task<void> searchHandler::handleSearch(host::responseWriter& w, const host::request& r) {
  if (r.method != "POST") {
    writeJSONError(w, 405, "method not allowed");
    co_return;
  }
  exactSearchRequest req;
  if (!readJSONBody(w, r, req, exactSearchRequestSpec())) co_return;
  const auto& types = exactSearchTypes();
  // Must come before parseLabels, which doesn't reject unknown types itself.
  if (std::find(types.begin(), types.end(), req.Type) == types.end()) {
    writeJSONError(w, 400,
                   "unsupported search type: " + base::goQuote(req.Type) +
                       " (title is not supported; must be one of: ip, service, location, "
                       "monitoring_point, protocol)");
    co_return;
  }
  auto labelSets = parseLabels(req);
  if (!labelSets.ok()) {
    writeJSONError(w, 400, labelSets.err().text());
    co_return;
  }
  host::logger().debug(
      "search", {{"type", req.Type}, {"label_count", static_cast<int64_t>(labelSets->size())}});

  auto fetched = co_await grafana_->fetchDashboards(r);
  if (!fetched.ok()) {
    host::logger().error("search failed", {{"error", fetched.err()}});
    writeSearchError(w, fetched.err());
    co_return;
  }
  // The targets own their dashboards, so the temporary scene list may go at the end of this
  // statement. They are declared before answer, whose matchers are built over them, and so are
  // destroyed after it.
  auto [grafanaTargets, sceneTargets] = targetDashboards(**fetched, getSceneDashboards(), req);
  // The results are written as they are matched: scene results, then Grafana results.
  class results final : public matchSource {
   public:
    results(const std::vector<Dashboard>& scenes, const std::vector<Dashboard>& grafana,
            const std::string& type, const exactLabels& labels)
        : scenes_(scenes, type, type, labels, nullptr, nullptr),
          grafana_(grafana, type, type, labels, nullptr, nullptr) {}
    // Grafana matches are asked for only when the scenes give none. scenes_ is asked again on
    // every later call, so it has to go on returning false once it is exhausted.
    bool next(dashboardMatch& m) override { return scenes_.next(m) || grafana_.next(m); }
    std::size_t bound() const override { return scenes_.bound() + grafana_.bound(); }

   private:
    dashboardMatcher scenes_;
    dashboardMatcher grafana_;
  } answer(sceneTargets, grafanaTargets, req.Type, *labelSets);

  // From here on the status is fixed, and the only failure left is that the caller goes away.
  writeJSONHeader(w, 200);
  std::string part;
  base::jsonWriter jw(part);
  bool more = co_await writeDashboardsInParts(w, jw, part, answer);
  if (!more) co_return;
  // part still holds the tail that didn't fill a whole part, with the closing bracket; the newline
  // ends the body as writeJSON does.
  part += '\n';
  w.write(std::move(part));
}

// Fails only when the HTTP client can't be built from cfg, and passes that error on.
base::result<std::unique_ptr<searchHandler>> newSearchHandler(const devConfig& cfg) {
  auto client = newHTTPClient(cfg);
  if (!client.ok()) return client.err();
  return std::make_unique<searchHandler>(newGrafanaClient(cfg, *client));
}

}  // namespace plugin
