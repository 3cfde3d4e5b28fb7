/*
 * Sends one GET to an upstream, records it in the metrics and sorts the outcome into an answer or
 * an error. The exchange keeps the status apart from the response, so a body that fails after the
 * headers can be told from a request that got no answer. The combined call runs the exchange, then
 * the check, and hands on the response only when the check finds no failure.
 */
#include "plugin/upstream_endpoint.h"

#include <string>
#include <utility>

#include "base/url.h"
#include "host/log.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

namespace {

// The status code of an exchange's answer, also when reading its body failed afterwards; 0 when no
// answer arrived.
int answerStatus(const base::result<host::httpResponse>& resp) {
  if (resp.ok()) return resp->status;
  const auto* transport = resp.err().as<host::httpTransportError>();
  return transport != nullptr && transport->gotHeaders ? transport->status : 0;
}

}  // namespace

host::task<upstreamExchange> exchangeWithUpstream(const upstreamEndpoint& to,
                                                  const host::context& ctx, const std::string& url,
                                                  const requestAuth& auth) {
  host::outboundRequest out;
  out.url = url;
  applyRequestAuth(out, to.config, auth, to.target);
  host::exchangeOutcome got = co_await to.http->fetch(ctx, std::move(out));
  const int status = answerStatus(got.response);
  // Recorded before anything judges the answer, so failed calls are counted too.
  recordUpstreamCall(to.name, status, got.elapsed);
  co_return upstreamExchange{status, got.elapsed, std::move(got.response)};
}

base::error upstreamFailure(const upstreamEndpoint& to, const std::string& url,
                            const upstreamExchange& got) {
  // The order decides the error: a 500 whose body also broke off is reported as "returned status
  // 500", and only a 200 gets as far as the read failure.
  if (got.status == 0) return base::wrapError("request failed", got.response.err());
  if (got.status != 200) {
    if (!to.statusLog.empty()) {
      host::logger().error(to.statusLog, {{"url", base::redactURL(url)}, {"status", got.status}});
    }
    return base::newError(std::string(to.shownAs) + " returned status " +
                          std::to_string(got.status));
  }
  if (!got.response.ok()) {
    if (!to.readFailureLog.empty()) {
      host::logger().error(to.readFailureLog, {{"error", got.response.err()}});
    }
    return base::wrapError("failed to read response", got.response.err());
  }
  return {};
}

host::task<base::result<host::httpResponse>> getFromUpstream(
    const upstreamEndpoint& to, const host::context& ctx, const std::string& url,
    const requestAuth& auth, std::chrono::steady_clock::duration* elapsed) {
  upstreamExchange got = co_await exchangeWithUpstream(to, ctx, url, auth);
  // Set before the check, so the caller learns the duration of a failed request as well.
  if (elapsed != nullptr) *elapsed = got.elapsed;
  if (base::error err = upstreamFailure(to, url, got)) co_return err;
  co_return std::move(got.response);
}

}  // namespace plugin
