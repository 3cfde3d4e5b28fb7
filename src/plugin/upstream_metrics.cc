#include "plugin/upstream_metrics.h"

#include <string>
#include <utility>

#include "host/metrics.h"

namespace plugin {

void recordUpstreamCall(std::string_view upstream, std::string_view outcome,
                        std::chrono::steady_clock::duration elapsed) {
  static host::counterFamily& calls =
      host::metrics().counter("lumeno_upstream_requests_total",
                              "Requests to upstream servers, by outcome.", {"upstream", "outcome"});
  static host::histogramFamily& durations =
      host::metrics().histogram("lumeno_upstream_request_duration_seconds",
                                "Duration of requests to upstream servers.", {"upstream"});
  calls.with({std::string(upstream), std::string(outcome)}).inc();
  durations.with({std::string(upstream)}).observe(std::chrono::duration<double>(elapsed).count());
}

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

host::task<upstreamAnswer> getFromUpstream(host::httpClient& client, const host::context& ctx,
                                           const std::string& url, const devConfig& cfg,
                                           const requestAuth& auth, authTarget target,
                                           std::string_view upstream) {
  host::outboundRequest out;
  out.url = url;
  applyRequestAuth(out, cfg, auth, target);
  host::exchangeOutcome got = co_await client.fetch(ctx, std::move(out));
  const int status = answerStatus(got.response);
  recordUpstreamCall(upstream, status, got.elapsed);
  co_return upstreamAnswer{std::move(got), status};
}

}  // namespace plugin
