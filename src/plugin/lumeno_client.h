// The client of the analytics server's (Lumeno's) REST interface.
//
// Every call is one GET of "<baseURL><path>" carrying the caller's identity (or, in dev mode,
// HTTP Basic credentials). `fetchList` reads the server's list envelope {"data": [...]} and
// picks one named string member out of each element, dropping elements marked "exclude": true.
//
// `fetchList` is a coroutine: it holds no thread while the request is in flight, so one caller
// can have several requests out at once. Every request is bound to the caller's context and
// aborted when it is done.
//
// One client per app instance, shared by the resolvers; it has no mutable state and is
// thread-safe.
//
//   auto client = newLumenoClient(cfg, http);
//   auto names = co_await client->fetchList(ctx, "/api/epg_fr/labels/services/", "name", auth);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http_client.h"
#include "plugin/resources.h"
#include "plugin/settings.h"
#include "plugin/upstream_endpoint.h"

namespace plugin {

class lumenoClient {
 public:
  // Requests to `baseURL` through `httpClient`; newLumenoClient() gives the address by the
  // settings.
  lumenoClient(const devConfig& cfg, std::shared_ptr<host::httpClient> httpClient,
               std::string baseURL)
      : endpoint_{.baseURL = std::move(baseURL),
                  .http = std::move(httpClient),
                  .config = cfg,
                  .name = "lumeno",
                  .shownAs = "Lumeno API",
                  .statusLog = "Lumeno API error"} {}

  // The `field` member of every element of the list at `path`, in server order (duplicates
  // kept), or the error of the GET. A `data` member of the wrong shape is logged at Warn and
  // gives an empty list, not an error. An element without the member is left out and logged at
  // Warn, the first ten of one answer each on a line, the rest in one count ("skipped").
  host::task<base::result<std::vector<std::string>>> fetchList(
      const host::context& ctx, std::string path, std::string field, requestAuth auth,
      std::chrono::steady_clock::duration* elapsed = nullptr) const;

 private:
  // GETs `path` (which begins with a slash): the body of a 200 answer, or the URL's parse error
  // unchanged, "request failed: <cause>", "Lumeno API returned status <n>" (logged at Error),
  // "failed to read response: <cause>". `elapsed`, when given, receives the request's duration
  // as the event loop measured it; `deadline` when the call's time limit runs out.
  host::task<base::result<std::string>> getBody(
      const host::context& ctx, std::string path, requestAuth auth,
      std::chrono::steady_clock::duration* elapsed,
      std::chrono::steady_clock::time_point* deadline) const;

  upstreamEndpoint endpoint_;
};

// Base address by the settings: `LumenoURL` in dev mode, the appliance default otherwise.
std::shared_ptr<lumenoClient> newLumenoClient(const devConfig& cfg,
                                              std::shared_ptr<host::httpClient> httpClient);

// The names of a whole answer body ({"data": [...]}) as `fetchList` returns them, or
// "failed to parse response: <cause>" for a body that does not decode.
base::result<std::vector<std::string>> namesFromLumenoAnswer(std::string_view body,
                                                             std::string_view path,
                                                             std::string_view field);

}  // namespace plugin
