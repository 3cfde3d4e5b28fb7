// Outbound exchanges awaited from a test's own thread. The HTTP client's only interface is the
// asynchronous one (`fetch`); a test that wants the answer in line blocks on it here. Never call
// these on a worker pool thread. Safe from any other thread.
//
//   base::result<host::httpResponse> r = testsupport::syncWait(client->fetch(ctx, {.url = url}));
//
//   testsupport::fetchInFlight slow(client->fetch(ctx, {.url = url}));  // on its way already
//   ...
//   base::result<host::httpResponse> r = slow.wait();
#pragma once

#include <absl/synchronization/notification.h>

#include <memory>
#include <optional>

#include "base/error.h"
#include "host/async.h"
#include "host/http_client.h"

namespace testsupport {

// The exchange as a task: awaiting it starts the exchange; its value is the response or error.
host::task<base::result<host::httpResponse>> responseOf(host::httpClient::fetchAwaiter exchange);

// Starts the exchange and blocks until it ends.
base::result<host::httpResponse> syncWait(host::httpClient::fetchAwaiter exchange);

// An exchange started at once, whose outcome is taken later.
class fetchInFlight {
 public:
  explicit fetchInFlight(host::httpClient::fetchAwaiter exchange);
  // Blocks until the exchange ends. Call once.
  base::result<host::httpResponse> wait();

 private:
  struct outcome {
    absl::Notification done;
    std::optional<base::result<host::httpResponse>> response;
  };
  static host::task<void> await(host::httpClient::fetchAwaiter exchange,
                                std::shared_ptr<outcome> into);

  std::shared_ptr<outcome> outcome_;
};

}  // namespace testsupport
