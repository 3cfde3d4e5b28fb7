// The errors of failed exchanges on the outbound HTTP client's event loop (curl_loop.h): libcurl's
// result codes turned into the Go-like texts that http_client.h documents, and the
// httpTransportError that carries them. Stateless; called on the thread that owns the exchange.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace host {

class exchange;

// The httpTransportError of an exchange that ended with `cause`, whose own text is `detail`:
// `Get "<url>": <detail>` before the answer's headers arrived, `detail` alone after.
base::error transportError(const exchange& ex, const std::string& detail, base::error cause);

// The Go-like text of a transfer that failed with `code`: what follows `Get "url": ` (or the
// whole text of a failure while reading the body), and the cause to keep in the chain. A redirect
// to a scheme other than http and https names its target: `ex.redactedURL` becomes that target.
std::pair<std::string, base::error> failureText(exchange& ex, CURLcode code);

// The system's text for an errno value, lower-cased at the start like Go's.
std::string errnoText(long err);

}  // namespace host
