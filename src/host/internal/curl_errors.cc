#include "host/internal/curl_errors.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_cat.h>

#include <cstring>
#include <optional>

#include "base/text.h"
#include "base/url.h"
#include "host/curl_loop.h"
#include "host/http_client.h"
#include "host/internal/endpoint_text.h"

namespace host {
namespace {

using failure = std::pair<std::string, base::error>;

// A failure whose cause is its own text.
failure ownText(std::string text) {
  base::error cause = base::newError(text);
  return {std::move(text), std::move(cause)};
}

// "GET" -> "Get", like Go's url.Error operation.
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += base::toLowerASCII(method.substr(1));
  return op;
}

// "127.0.0.1:3000" or "[::1]:3000" of the address libcurl last tried.
std::string remoteAddress(exchange& ex) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(ex.easy.get(), CURLINFO_PRIMARY_PORT, &port);
  if (ip == nullptr || *ip == '\0' || port == 0) return ex.hostPort;
  return endpointText(ip, port);
}

std::string curlDetail(const exchange& ex, CURLcode code) {
  if (ex.errbuf[0] != '\0') return ex.errbuf;
  return curl_easy_strerror(code);
}

// A limit ran out: the one on connecting, or the overall one while awaiting the headers or
// reading the body.
failure timedOut(exchange& ex) {
  curl_off_t connectUS = 0;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_CONNECT_TIME_T, &connectUS);
  bool dialLimit = connectUS == 0 && ex.connectTimeout.count() > 0 &&
                   (ex.timeout.count() == 0 || ex.connectTimeout < ex.timeout);
  if (dialLimit) {
    return {absl::StrCat("dial tcp ", remoteAddress(ex), ": i/o timeout"),
            base::deadlineExceededError()};
  }
  if (ex.gotHeaders) {
    return {
        "context deadline exceeded (Client.Timeout or context cancellation while reading "
        "body)",
        base::deadlineExceededError()};
  }
  return {"context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
          base::deadlineExceededError()};
}

// A socket that could not be made or connected, read or written, with the system's error;
// nothing when no system error is known.
std::optional<failure> socketFailure(exchange& ex, CURLcode code, long osErr) {
  if (code == CURLE_COULDNT_CONNECT) {
    if (ex.socketErrno != 0) {
      return ownText(
          absl::StrCat("dial tcp ", ex.socketAddress, ": socket: ", errnoText(ex.socketErrno)));
    }
    if (osErr != 0) {
      return ownText(absl::StrCat("dial tcp ", remoteAddress(ex), ": connect: ", errnoText(osErr)));
    }
    return std::nullopt;
  }
  if (osErr == 0) return std::nullopt;
  return ownText(absl::StrCat(code == CURLE_RECV_ERROR ? "read tcp " : "write tcp ",
                              remoteAddress(ex), ": ", errnoText(osErr)));
}

// A redirect to a scheme other than http and https; nothing when the failure is another.
std::optional<failure> unsupportedScheme(exchange& ex, CURLcode code) {
  // Only a redirect reaches another scheme: the first URL was checked before sending. Go names
  // the request that failed, the redirect's target. A libcurl built without the scheme cannot
  // parse that target at all (URL_MALFORMAT) and leaves the effective URL as it was; a relative
  // Location keeps the scheme it is resolved against.
  const char* target = nullptr;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_EFFECTIVE_URL, &target);
  std::string url = target != nullptr ? target : "";
  if (const size_t own = base::schemeEnd(ex.followedLocation);
      own != 0 && own != std::string_view::npos) {
    // As Go's URL prints it: the scheme in lower case.
    url = base::toLowerASCII(std::string_view(ex.followedLocation).substr(0, own)) +
          ex.followedLocation.substr(own);
  } else if (code == CURLE_URL_MALFORMAT) {
    return std::nullopt;
  }
  const size_t end = base::schemeEnd(url);
  const std::string scheme =
      end == std::string_view::npos ? "" : base::toLowerASCII(url.substr(0, end));
  if (scheme == "http" || scheme == "https") return std::nullopt;  // an HTTP/0.9 answer, say
  ex.redactedURL = base::redactURL(url);
  return ownText(absl::StrCat("unsupported protocol scheme ", base::goQuote(scheme)));
}

}  // namespace

base::error transportError(const exchange& ex, const std::string& detail, base::error cause) {
  std::string text = ex.gotHeaders ? detail
                                   : absl::StrCat(errorOp(ex.method), " ",
                                                  base::goQuote(ex.redactedURL), ": ", detail);
  return base::makeError<httpTransportError>(
      std::move(text), ex.gotHeaders, ex.gotHeaders ? ex.response.status : 0, std::move(cause));
}

std::pair<std::string, base::error> failureText(exchange& ex, CURLcode code) {
  long osErr = 0;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_OS_ERRNO, &osErr);
  std::optional<failure> known;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return timedOut(ex);
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      known = socketFailure(ex, code, osErr);
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ownText(absl::StrCat("dial tcp: lookup ", ex.host, ": no such host"));
    case CURLE_TOO_MANY_REDIRECTS:
      return ownText(absl::StrCat("stopped after ", maxRedirects, " redirects"));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      known = unsupportedScheme(ex, code);
      break;
    case CURLE_GOT_NOTHING:
      return ownText("EOF");
    case CURLE_PARTIAL_FILE:
      if (ex.gotHeaders) return ownText("unexpected EOF");
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ownText(absl::StrCat("tls: failed to verify certificate: ", curlDetail(ex, code)));
    case CURLE_SSL_CONNECT_ERROR:
      return ownText(absl::StrCat("tls: handshake failure: ", curlDetail(ex, code)));
    default:
      break;
  }
  if (known) return *std::move(known);
  return ownText(curlDetail(ex, code));
}

std::string errnoText(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty()) s[0] = absl::ascii_tolower(s[0]);
  return s;
}

}  // namespace host
