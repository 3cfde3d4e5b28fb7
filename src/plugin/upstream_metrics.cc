/*
 * Sends GET requests to an upstream and records the outcome and duration of each. getFromUpstream
 * adds the caller's identity, awaits the exchange, reduces it to a status with answerStatus and
 * records that before it decides between answer and error, so failed calls are counted as well.
 */
#include "plugin/upstream_metrics.h"

#include <string>
#include <utility>

#include "base/url.h"
#include "host/log.h"
#include "host/metrics.h"

namespace plugin {

void recordUpstreamCall(std::string_view upstream, std::string_view outcome,
                        std::chrono::steady_clock::duration elapsed) {
  // Function-local statics: the families are looked up on the first call and the references reused
  // afterwards.
  static host::counterFamily& calls =
      host::metrics().counter("lumeno_upstream_requests_total",
                              "Requests to upstream servers, by outcome.", {"upstream", "outcome"});
  static host::histogramFamily& durations =
      host::metrics().histogram("lumeno_upstream_request_duration_seconds",
                                "Duration of requests to upstream servers.", {"upstream"});
  calls.with({std::string(upstream), std::string(outcome)}).inc();
  // Observed in seconds as a fraction, so 250 ms is recorded as 0.25.
  durations.with({std::string(upstream)}).observe(std::chrono::duration<double>(elapsed).count());
}

// An error that came after the headers still yields their status, so a result that is not ok can
// return 200 here.
int answerStatus(const base::result<host::httpResponse>& resp) {
  if (resp.ok()) return resp->status;
  const auto* transport = resp.err().as<host::httpTransportError>();
  return transport != nullptr && transport->gotHeaders ? transport->status : 0;
}

void recordUpstreamCall(std::string_view upstream, int status,
                        std::chrono::steady_clock::duration elapsed) {
  recordUpstreamCall(upstream, status == 0 ? std::string("error") : std::to_string(status),
                     elapsed);
}

host::task<base::result<host::httpResponse>> getFromUpstream(
    const upstreamEndpoint& to, const host::context& ctx, const std::string& url,
    const requestAuth& auth, std::chrono::steady_clock::duration* elapsed) {
  host::outboundRequest out;
  out.url = url;
  applyRequestAuth(out, to.config, auth, to.target);
  host::exchangeOutcome got = co_await to.http->fetch(ctx, std::move(out));
  const int status = answerStatus(got.response);
  recordUpstreamCall(to.name, status, got.elapsed);
  if (elapsed != nullptr) *elapsed = got.elapsed;
  base::result<host::httpResponse>& resp = got.response;
  // Tested first, because a status of 0 means there is no answer to report on.
  if (status == 0) co_return base::wrapError("request failed", resp.err());
  if (status != 200) {
    if (!to.statusLog.empty()) {
      host::logger().error(to.statusLog, {{"url", base::redactURL(url)}, {"status", status}});
    }
    co_return base::newError(std::string(to.shownAs) + " returned status " +
                             std::to_string(status));
  }
  // Reached with status 200 alone. If the connection drops after the headers, the call has been
  // counted under "200" but still ends here as an error.
  if (!resp.ok()) {
    if (!to.readFailureLog.empty())
      host::logger().error(to.readFailureLog, {{"error", resp.err()}});
    co_return base::wrapError("failed to read response", resp.err());
  }
  co_return std::move(resp);
}

}  // namespace plugin
