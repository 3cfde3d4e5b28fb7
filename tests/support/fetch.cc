#include "support/fetch.h"

#include <utility>

namespace testsupport {

host::task<base::result<host::httpResponse>> responseOf(host::httpClient::fetchAwaiter exchange) {
  co_return (co_await exchange).response;
}

base::result<host::httpResponse> syncWait(host::httpClient::fetchAwaiter exchange) {
  return host::syncWait(responseOf(std::move(exchange)));
}

fetchInFlight::fetchInFlight(host::httpClient::fetchAwaiter exchange)
    : outcome_(std::make_shared<outcome>()) {
  // Runs on this thread up to the exchange's start, then resumes on the pool once it has ended.
  host::spawn(await(std::move(exchange), outcome_));
}

host::task<void> fetchInFlight::await(host::httpClient::fetchAwaiter exchange,
                                      std::shared_ptr<outcome> into) {
  into->response.emplace((co_await exchange).response);
  into->done.Notify();
}

base::result<host::httpResponse> fetchInFlight::wait() {
  outcome_->done.WaitForNotification();
  return std::move(*outcome_->response);
}

}  // namespace testsupport
