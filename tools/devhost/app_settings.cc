/*
 * Keeps one set of app settings and turns it into the JSON that the settings page and the shell
 * page read. A save is parsed completely into local values and only then applied, so a rejected
 * body changes nothing. The free functions do the work on plain values and take no lock. The store
 * wraps them with one mutex over the settings and both flags, so each save or read sees a
 * consistent state.
 */
#include "devhost/app_settings.h"

#include <simdjson.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/json_writer.h"

namespace devhost {

namespace {

// The element must be a string; the caller checks that first, since value() throws on another
// type.
std::string stringOf(simdjson::dom::element v) {
  return std::string(std::string_view(v.get_string().value()));
}

}  // namespace

base::error applySettingsUpdate(hostSettings& s, bool& enabled, bool& pinned,
                                const std::string& body, int64_t nowMS) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return base::newError("settings update is not a JSON object");
  }
  // These start values are what a field missing from the body ends up as. The old settings are not
  // consulted.
  bool newEnabled = false;
  bool newPinned = false;
  std::string jsonData = "{}";
  // Collected first and merged at the end. If a key comes twice in the body, the later value wins.
  std::map<std::string, std::optional<std::string>> secrets;  // nullopt: remove
  simdjson::dom::object fields = root.get_object().value();
  for (auto [key, v] : fields) {
    std::string_view k(key);
    if (k == "enabled" || k == "pinned") {
      if (!v.is_bool()) return base::newError(std::string(k) + " is not a boolean");
      (k == "enabled" ? newEnabled : newPinned) = v.get_bool().value();
    } else if (k == "jsonData") {
      // A null counts as absent, so the stored object still becomes {}.
      if (v.is_null()) continue;
      if (!v.is_object()) return base::newError("jsonData is not an object");
      jsonData = simdjson::minify(v);
    } else if (k == "secureJsonData") {
      if (v.is_null()) continue;
      if (!v.is_object()) return base::newError("secureJsonData is not an object");
      simdjson::dom::object given = v.get_object().value();
      for (auto [sk, sv] : given) {
        if (!sv.is_string()) return base::newError("secureJsonData values must be strings");
        std::string value = stringOf(sv);
        // A body with {"a":"x","b":""} sets a and removes b; a stored c that is not named stays as
        // it is.
        secrets[std::string(sk)] =
            value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
      }
    }
  }
  // Nothing below can reject the body, so the caller's values may change from here on.
  enabled = newEnabled;
  pinned = newPinned;
  s.jsonData = std::move(jsonData);
  for (auto& [k, v] : secrets) {
    if (v) {
      s.secureJSONData[k] = std::move(*v);
    } else {
      s.secureJSONData.erase(k);
    }
  }
  // The version must grow with every save, even if the clock stands still or goes back: with a
  // last version of 1000, a `nowMS` of 1000 or 900 gives 1001, and 2000 gives 2000.
  s.lastUpdatedMS = std::max(nowMS, s.lastUpdatedMS + 1);
  return {};
}

std::string pluginSettingsJSON(const hostSettings& s, bool enabled, bool pinned,
                               const std::string& pluginJSON) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  simdjson::dom::parser parser;
  simdjson::dom::element meta;
  // Text that does not parse to an object only leaves its fields out; the answer still carries the
  // ones written below.
  if (parser.parse(pluginJSON).get(meta) == simdjson::SUCCESS && meta.is_object()) {
    simdjson::dom::object fields = meta.get_object().value();
    for (auto [key, v] : fields) {
      std::string_view k(key);
      if (k == "$schema") continue;
      w.key(k);
      w.raw(simdjson::minify(v));
    }
  }
  w.key("baseUrl");
  w.string(std::string("public/plugins/") + pluginID);
  w.key("module");
  w.string(std::string("public/plugins/") + pluginID + "/module.js");
  w.key("enabled");
  w.boolean(enabled);
  w.key("pinned");
  w.boolean(pinned);
  w.key("jsonData");
  // raw() gets ready JSON text, so an empty string would leave the key without a value and break
  // the document.
  w.raw(s.jsonData.empty() ? std::string("{}") : s.jsonData);
  w.key("secureJsonFields");
  w.beginObject();
  for (const auto& [k, v] : s.secureJSONData) {
    // Only the name goes out, with true, so the page can show that a secret is set.
    if (v.empty()) continue;
    w.key(k);
    w.boolean(true);
  }
  w.endObject();
  w.endObject();
  return out;
}

std::string pluginJSONVersion(const std::string& pluginJSON) {
  simdjson::dom::parser parser;
  simdjson::dom::element meta;
  std::string_view version;
  // The pointer lookup runs only after a successful parse. A missing version, or one that is not a
  // string, fails it.
  if (parser.parse(pluginJSON).get(meta) != simdjson::SUCCESS ||
      meta.at_pointer("/info/version").get(version) != simdjson::SUCCESS) {
    return "";
  }
  // The view points into memory of the parser, which ends with this function, so the text is
  // copied.
  return std::string(version);
}

std::string bootDataJSON(const hostSettings& s, const std::string& appURL) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  w.key("settings");
  w.beginObject();
  w.key("appUrl");
  w.string(appURL);
  w.key("appSubUrl");
  w.string("");
  w.key("buildInfo");
  w.beginObject();
  w.key("version");
  w.string("12.4.0");
  w.key("env");
  w.string("development");
  w.endObject();
  w.key("featureToggles");
  w.beginObject();
  w.endObject();
  w.endObject();
  w.key("user");
  w.beginObject();
  w.key("isSignedIn");
  // Being signed in depends on a login being present, not on its text: an empty login still
  // counts, while no login gives false and "".
  w.boolean(s.userLogin.has_value());
  w.key("id");
  w.int64(1);
  w.key("login");
  w.string(s.userLogin.value_or(""));
  w.key("name");
  w.string(s.userName);
  w.key("email");
  w.string(s.userEmail);
  w.key("orgId");
  w.int64(s.orgID);
  w.key("orgRole");
  w.string(s.userRole);
  w.key("isGrafanaAdmin");
  w.boolean(false);
  w.key("theme");
  w.string("dark");
  w.key("timezone");
  w.string("browser");
  w.endObject();
  w.key("navTree");
  w.beginArray();
  w.endArray();
  w.endObject();
  return out;
}

hostSettings appSettingsStore::snapshot() const {
  // The copy is made under the lock, so the caller can use it at leisure while later saves go on.
  absl::MutexLock l(&mu_);
  return settings_;
}

base::error appSettingsStore::update(const std::string& body, int64_t nowMS) {
  // The lock covers parsing and applying, so two saves at once run one after the other and the
  // second builds its version on the first.
  absl::MutexLock l(&mu_);
  return applySettingsUpdate(settings_, enabled_, pinned_, body, nowMS);
}

std::string appSettingsStore::settingsJSON(const std::string& pluginJSON) const {
  // Settings and flags are read under one lock, so a page never mixes two saves.
  absl::MutexLock l(&mu_);
  return pluginSettingsJSON(settings_, enabled_, pinned_, pluginJSON);
}

}  // namespace devhost
