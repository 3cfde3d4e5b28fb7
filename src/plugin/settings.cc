/*
 * Builds the settings record of an instance from its JSON and secure values, then derives what the
 * clients need from it. newDevConfig comes first: the other functions take the finished record and
 * keep no state of their own. newHTTPClient gets its answer cap from maxResponseBytes, and the
 * address functions choose between fixed loopback addresses and configured ones.
 */
#include "plugin/settings.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json_reader.h"
#include "host/log.h"

namespace plugin {

namespace {

// Keys of the settings JSON. The two passwords come only from the secure settings.
const base::jsonRecordSpec<devConfig> devConfigSpec(
    "plugin.devConfig", {
                            base::jsonBool<&devConfig::DevMode>("devMode"),
                            base::jsonString<&devConfig::LumenoURL>("lumenoURL"),
                            base::jsonString<&devConfig::LumenoUser>("lumenoUser"),
                            base::jsonString<&devConfig::GrafanaPort>("grafanaPort"),
                            base::jsonString<&devConfig::DevGrafanaUser>("devGrafanaUser"),
                            base::jsonBool<&devConfig::TLSSkipVerify>("tlsSkipVerify"),
                            base::jsonInt64<&devConfig::MaxResponseMB>("maxResponseMB", "int64"),
                        });

// A missing key reads as an empty string, so a caller cannot tell it from a password stored empty.
std::string secureValue(const std::map<std::string, std::string>& secure, const std::string& key) {
  auto it = secure.find(key);
  return it == secure.end() ? std::string() : it->second;
}

}  // namespace

devConfig newDevConfig(std::string_view jsonData,
                       const std::map<std::string, std::string>& secureJSONData) {
  devConfig cfg;
  if (!jsonData.empty()) {
    base::error err = base::unmarshalJSON(jsonData, cfg, devConfigSpec);
    if (err) {
      host::logger().warn("failed to parse app plugin JSONData");
      // A malformed document is rejected before anything is stored, as json.Unmarshal does;
      // only type errors leave the keys that were read.
      if (err.as<base::jsonSyntaxError>() != nullptr) cfg = devConfig{};
    }
  }
  // Filled in after the parse because a syntax error resets the whole record above; set earlier,
  // the passwords would be lost with it.
  cfg.LumenoPassword = secureValue(secureJSONData, "lumenoPassword");
  cfg.DevGrafanaPassword = secureValue(secureJSONData, "devGrafanaPassword");
  return cfg;
}

std::size_t maxResponseBytes(const devConfig& cfg) {
  constexpr int64_t maxMB = int64_t{1} << 20;  // keeps the product within 64 bits
  // Clamped before the shift, so the product is at most 2^40 bytes. A zero or negative setting is
  // caught below before the cast could turn a negative into a huge unsigned number. With 64 the
  // result is 67108864 bytes; with 16 it stays at the 32 MiB default.
  const int64_t mb = std::min(cfg.MaxResponseMB, maxMB);
  if (mb <= 0 || static_cast<std::size_t>(mb) << 20 <= host::defaultMaxResponseBytes) {
    return host::defaultMaxResponseBytes;
  }
  return static_cast<std::size_t>(mb) << 20;
}

base::result<std::shared_ptr<host::httpClient>> newHTTPClient(const devConfig& cfg) {
  host::httpClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  opts.tlsSkipVerify = cfg.TLSSkipVerify;
  opts.maxResponseBytes = maxResponseBytes(cfg);
  opts.only200Bodies = true;
  auto client = host::httpClient::create(std::move(opts));
  if (!client.ok()) return base::wrapError("failed to create HTTP client", client.err());
  return client;
}

std::string lumenoBaseURL(const devConfig& cfg) {
  return cfg.DevMode ? cfg.LumenoURL : std::string("http://127.0.0.1:8080");
}

// A `LumenoURL` that ends in a slash gives a double slash before "influxdb".
std::string influxBaseURL(const devConfig& cfg) {
  return cfg.DevMode ? cfg.LumenoURL + "/influxdb" : std::string("http://127.0.0.1:8086");
}

std::string grafanaSearchURL(const devConfig& cfg) {
  const std::string port = cfg.GrafanaPort.empty() ? std::string("3000") : cfg.GrafanaPort;
  return "http://127.0.0.1:" + port + "/api/search";
}

}  // namespace plugin
