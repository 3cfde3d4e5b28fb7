#include "host/http_client.h"

#include <absl/strings/ascii.h>
#include <absl/strings/escaping.h>
#include <absl/strings/str_cat.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "host/curl_loop.h"
#include "host/internal/curl_errors.h"
#include "host/internal/curl_handles.h"

namespace host {
namespace {

// A header value without the spaces and tabs around it (unlike base::trimSpace: other white space,
// Unicode's included, belongs to the value).
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parts of an absolute URL that the client checks before sending.
struct urlParts {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // without user-info and port; brackets kept for IPv6
  // Empty when the URL names no port; prepare then uses 443 for https and 80 otherwise.
  std::string port;
  std::string redacted;        // the URL without user-info
  bool missingScheme = false;  // text starts with ':'
};

urlParts splitURL(std::string_view url) {
  urlParts p;
  p.redacted = base::redactURL(url);
  const size_t i = base::schemeEnd(url);
  p.missingScheme = i == 0;
  if (i == 0 || i == std::string_view::npos) return p;
  p.scheme = base::toLowerASCII(url.substr(0, i));
  std::string_view rest = url.substr(i + 1);
  if (!rest.starts_with("//")) return p;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user-info, so a password that holds an unescaped '@' does not leak into
  // the host: "a:b@c@h" gives "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // the user-info
  }
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // Colons inside an IPv6 literal do not start a port. In "[::1]" the last colon is at 2, before
  // the bracket at 4, so the whole text is the host; in "[::1]:80" the colon at 5 comes after it
  // and splits off "80".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    p.host = std::string(authority.substr(0, colon));
    p.port = std::string(authority.substr(colon + 1));
  } else {
    p.host = std::string(authority);
  }
  return p;
}

// Go's rule for a header value: no control character but tab. (Names: validHeaderName.)
bool validHeaderValue(std::string_view value) {
  // Read as unsigned, because bytes from 0x80 up (UTF-8 text) would be negative in a signed char
  // and be refused as control characters.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Hop-by-hop and framing headers, never copied from the incoming call.
bool isUnforwardable(std::string_view canonical) {
  // Compared exactly, so the argument must already be in canonical form; hence the spelling "Te".
  static constexpr std::string_view hopByHop[] = {
      "Host",       "Connection", "Content-Length", "Transfer-Encoding",
      "Keep-Alive", "Te",         "Trailer",        "Upgrade"};
  for (std::string_view s : hopByHop) {
    if (canonical == s) return true;
  }
  return canonical.starts_with("Proxy-");
}

// The entry of a name, comparing names without regard to case.
headerMap::iterator findHeader(headerMap& headers, std::string_view name) {
  // A linear scan, because the map's own lookup is case-sensitive and a request may carry
  // "authorization" where the caller asks for "Authorization".
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::equalFoldASCII(it->first, name)) return it;
  }
  return headers.end();
}

// The request's headers with the incoming call's headers added for each name that the request
// leaves absent or whose first value is empty, names compared without regard to case.
//
// A caller may send tens of thousands of headers, so the cost is kept linear: nothing scans the
// output per incoming name. A name the request sets is found in a small index of the request's
// names by their lower-case forms, holding for each form the entry a scan in map order would meet
// first. Any other name of token bytes is canonicalised to the one spelling all its case variants
// share, so an earlier incoming variant is found under that exact key; the incoming names arrive
// in order, so each is inserted next to the one before. A name holding other bytes keeps its
// spelling and goes through an index of its own (it fails the request later anyway).
headerMap withForwarded(const headerMap& own, const headerMap& incoming) {
  using byFoldedName = std::unordered_map<std::string, headerMap::iterator>;
  headerMap out = own;
  byFoldedName ownNames;
  for (auto it = out.begin(); it != out.end(); ++it) {
    ownNames.try_emplace(base::toLowerASCII(it->first), it);
  }
  byFoldedName oddNames;
  auto hint = out.end();
  for (const auto& [name, values] : incoming) {
    std::string canonical = canonicalHeaderKey(name);
    if (isUnforwardable(canonical) || values.empty()) continue;
    std::string folded = base::toLowerASCII(canonical);
    headerMap::iterator have;
    if (auto o = ownNames.find(folded); o != ownNames.end()) {
      have = o->second;
    } else if (!validHeaderName(canonical)) {
      auto [slot, added] = oddNames.try_emplace(std::move(folded), out.end());
      if (added) {
        slot->second = out.emplace(std::move(canonical), values).first;
        continue;
      }
      have = slot->second;
    } else {
      const size_t before = out.size();
      have = out.try_emplace(hint, std::move(canonical), values);
      if (out.size() != before) {
        hint = std::next(have);
        continue;
      }
    }
    std::vector<std::string>& got = have->second;
    if (got.empty() || got.front().empty()) got.insert(got.end(), values.begin(), values.end());
  }
  return out;
}

// The Content-Length an answer announces; 0 when it announces none or an unreadable one.
std::size_t declaredLength(const headerMap& headers) {
  auto it = headers.find("Content-Length");
  if (it == headers.end() || it->second.empty()) return 0;
  std::size_t n = 0;
  for (char c : it->second.front()) {
    // Anything but plain digits, such as "-5" or "5, 5", counts as no announcement; onBody still
    // enforces the limit on the bytes that really arrive.
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return 0;
    // Saturates instead of wrapping, since a wrapped length could look small and pass the limit
    // check. The 9 leaves room for the largest digit added below.
    if (n > (std::numeric_limits<std::size_t>::max() - 9) / 10)
      return std::numeric_limits<std::size_t>::max();
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Other 3xx answers, such as 304, are final and go to the caller. onHeader also asks for a
// Location, without which there is nothing to follow.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<exchange*>(userdata);
  size_t len = size * n;
  if (ex->gotHeaders) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->blockHeaders.clear();
    ex->blockHasLocation = false;
    ex->lastHeaderName.clear();
    ex->blockStatus = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && absl::ascii_isdigit(line[i]); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      ex->blockStatus = code;
    }
    return len;
  }
  if (line.empty()) {
    // Which answer is the final one follows Go's client: every 1xx but 101 Switching Protocols is
    // interim, and a redirect is followed only when its first Location is not empty.
    const int status = ex->blockStatus;
    auto location = ex->blockHeaders.find("Location");
    const bool goFollows = isFollowedRedirect(status) && location != ex->blockHeaders.end() &&
                           !location->second.empty() && !location->second.front().empty();
    if (goFollows) ex->followedLocation = location->second.front();
    if ((status < 200 && status != 101) || goFollows) return len;
    ex->gotHeaders = true;
    ex->response.status = status;
    ex->response.headers = std::move(ex->blockHeaders);
    ex->response.body.clear();
    // libcurl would go on where Go stops: it follows any 3xx with a Location that is not empty
    // (a later one behind an empty first, or a 300, 304, 305 or 306), and reads a 101's switched
    // connection as its body. The answer ends with its header section there, as it does for a
    // status other than 200 under `only200`.
    const bool curlFollows = status >= 300 && status < 400 && ex->blockHasLocation;
    if (status == 101 || curlFollows || (ex->only200 && status != 200)) {
      ex->endedAfterHeaders = true;
      return 0;  // ends the transfer; the connection is closed, not drained
    }
    if (declaredLength(ex->response.headers) > ex->maxBody && ex->method != "HEAD") {
      ex->cutOff = base::makeError<responseTooLargeError>(ex->maxBody);
      return 0;
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header.
    auto it = ex->blockHeaders.find(ex->lastHeaderName);
    if (it != ex->blockHeaders.end() && !it->second.empty()) {
      it->second.back() += " ";
      it->second.back() += trimBlanks(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = canonicalHeaderKey(line.substr(0, colon));
  std::string value(trimBlanks(line.substr(colon + 1)));
  if (name == "Location" && !value.empty()) ex->blockHasLocation = true;
  ex->blockHeaders[name].push_back(std::move(value));
  ex->lastHeaderName = std::move(name);
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<exchange*>(userdata);
  size_t len = size * n;
  if (!ex->gotHeaders) return len;
  // The stored body never exceeds maxBody, so the subtraction cannot wrap, while adding the sizes
  // could. With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3 ends the transfer,
  // with none of it stored.
  if (len > ex->maxBody - ex->response.body.size()) {
    ex->cutOff = base::makeError<responseTooLargeError>(ex->maxBody);
    return 0;  // ends the transfer and drops the connection
  }
  ex->response.body.append(data, len);
  return len;
}

// Sets options on one easy handle and remembers whether libcurl refused any.
class optionSetter {
 public:
  explicit optionSetter(CURL* h) : h_(h) {}
  template <class V>
  void operator()(CURLoption opt, V value) {
    if (curl_easy_setopt(h_, opt, value) != CURLE_OK) ok_ = false;
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  CURL* h_;
  bool ok_ = true;
};

// The request's method, and its body when it has one.
void setMethod(optionSetter& set, exchange& ex) {
  const std::string& m = ex.method;
  bool hasBody = !ex.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    set(CURLOPT_POSTFIELDS, ex.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// Exactly the given headers: libcurl's own Accept, Expect and (for bodies) Content-Type are
// suppressed unless the request sets them.
void setHeaders(optionSetter& set, exchange& ex, const headerMap& headers) {
  // curl_slist_append walks the whole list to add one line; the lines are linked here instead,
  // so that a request with many headers costs linear time.
  curl_slist* list = nullptr;
  curl_slist* last = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* node = curl_slist_append(nullptr, line.c_str());
    if (node == nullptr) {
      set.fail();
      return;
    }
    (last == nullptr ? list : last->next) = node;
    last = node;
  };
  // Whether the request sets each of libcurl's own headers: the first entry of the name, in map
  // order and without regard to case, decides. Found on the one pass over the headers.
  constexpr std::string_view curlsOwn[] = {"Accept", "Expect", "Content-Type"};
  std::optional<bool> setsOwn[std::size(curlsOwn)];
  for (const auto& [name, values] : headers) {
    for (size_t i = 0; i < std::size(curlsOwn); ++i) {
      if (!setsOwn[i] && base::equalFoldASCII(name, curlsOwn[i])) setsOwn[i] = !values.empty();
    }
    for (const std::string& v : values) {
      // "Name;" is libcurl's way to send a header with an empty value.
      append(v.empty() ? name + ";" : absl::StrCat(name, ": ", v));
    }
  }
  for (size_t i = 0; i < std::size(curlsOwn); ++i) {
    if (!setsOwn[i].value_or(false)) append(std::string(curlsOwn[i]) + ":");
  }
  ex.headers.reset(list);
  set(CURLOPT_HTTPHEADER, list);
}

class curlClient final : public httpClient {
 public:
  explicit curlClient(httpClientOptions options) : options_(std::move(options)) {
    // Like Go's proxy-from-environment: requests to loopback addresses never use a proxy.
    const char* np = std::getenv("NO_PROXY");
    if (np == nullptr) np = std::getenv("no_proxy");
    noProxy_ = np != nullptr && *np != '\0' ? absl::StrCat(np, ",localhost,127.0.0.1,::1")
                                            : "localhost,127.0.0.1,::1";
  }

  void startWithCallback(const context& ctx, const outboundRequest& req,
                         std::function<void(base::result<httpResponse>)> done) override {
    launch(prepare(ctx, req, std::move(done)));
  }

 private:
  void launch(std::shared_ptr<exchange> ex) {
    curlLoop& loop = curlLoop::get();
    // An exchange that already failed has no transfer to cancel, so it needs no registration.
    if (!ex->early) {
      // The exchange holds the registration, so a strong reference in the callback could keep the
      // exchange alive through itself.
      std::weak_ptr<exchange> weak = ex;
      // Registered before the loop sees the exchange, so only the loop thread touches the
      // registration afterwards. Runs at once when the context is already done; the loop then
      // fails the exchange when it takes it up.
      ex->ctxReg = ex->ctx.onDone([&loop, weak] { loop.cancel(weak); });
    }
    loop.submit(std::move(ex));
  }

  // Never returns null: the first check that fails stores its error in `early` and returns the
  // exchange without a configured transfer. The basic fields are filled before the checks because
  // the error builders read the exchange.
  std::shared_ptr<exchange> prepare(const context& ctx, const outboundRequest& req,
                                    std::function<void(base::result<httpResponse>)> done) {
    auto ex = std::make_shared<exchange>();
    ex->ctx = ctx;
    ex->done = std::move(done);
    ex->method = req.method.empty() ? "GET" : req.method;
    ex->timeout = options_.timeout;
    ex->connectTimeout = options_.connectTimeout;
    ex->started = std::chrono::steady_clock::now();
    ex->maxBody =
        options_.maxResponseBytes > 0 ? options_.maxResponseBytes : defaultMaxResponseBytes;
    ex->only200 = options_.only200Bodies;
    // The exchange needs its own copy, since CURLOPT_POSTFIELDS keeps only a pointer. The body
    // must not change once configure has run.
    ex->body = req.body;

    urlParts parts = splitURL(req.url);
    ex->redactedURL = parts.redacted;
    auto fail = [&](const std::string& detail) {
      ex->early = transportError(*ex, detail, base::newError(detail));
      return ex;
    };
    // The URL does not parse: `parse "<url>": <detail>`, like Go's url.Error.
    auto failParse = [&](const std::string& detail) {
      ex->early = base::makeError<httpTransportError>(
          absl::StrCat("parse ", base::goQuote(ex->redactedURL), ": ", detail), false, 0,
          base::newError(detail));
      return ex;
    };
    if (base::error e = curlLoop::get().initError()) return fail(e.text());
    for (unsigned char c : req.url) {
      if (c < 0x20 || c == 0x7f) return failParse("net/url: invalid control character in URL");
    }
    if (parts.missingScheme) return failParse("missing protocol scheme");
    // A URL without any scheme also ends here, with "" quoted in the message.
    if (parts.scheme != "http" && parts.scheme != "https") {
      return fail(absl::StrCat("unsupported protocol scheme ", base::goQuote(parts.scheme)));
    }

    headerMap headers = options_.forwardHeaders
                            ? withForwarded(req.headers, *options_.forwardHeaders)
                            : req.headers;
    // Runs after forwarding, so the request's own credentials replace an Authorization taken from
    // the incoming call. The old entry is erased first because a different spelling would be a
    // second map key and both would be sent. User "a" with password "b" gives "Basic YTpi".
    if (req.auth) {
      auto it = findHeader(headers, "Authorization");
      if (it != headers.end()) headers.erase(it);
      headers["Authorization"] = {
          "Basic " + absl::Base64Escape(absl::StrCat(req.auth->user, ":", req.auth->password))};
    }
    // A line break in a value would let it add header lines of its own (a forged identity,
    // say): refused before anything is sent. The value itself is never quoted.
    for (const auto& [name, values] : headers) {
      if (!validHeaderName(name)) {
        return fail(absl::StrCat("net/http: invalid header field name ", base::goQuote(name)));
      }
      for (const std::string& v : values) {
        if (!validHeaderValue(v)) {
          return fail(
              absl::StrCat("net/http: invalid header field value for ", base::goQuote(name)));
        }
      }
    }

    if (parts.host.empty()) return fail("http: no Host in request URL");
    // Parsed only to get a precise error before the transfer starts; the result is thrown away and
    // curl receives the original text.
    urlHandle check(curl_url());
    if (check == nullptr) return fail("out of memory");
    if (CURLUcode rc = curl_url_set(check.get(), CURLUPART_URL, req.url.c_str(), 0);
        rc != CURLUE_OK) {
      return failParse(curl_url_strerror(rc));
    }
    ex->host = parts.host;
    ex->hostPort = absl::StrCat(parts.host, ":",
                                !parts.port.empty()       ? parts.port
                                : parts.scheme == "https" ? "443"
                                                          : "80");

    ex->easy.reset(curl_easy_init());
    if (ex->easy == nullptr) return fail("failed to create a curl handle");
    if (!configure(*ex, req.url, headers)) return fail("failed to configure a curl handle");
    return ex;
  }

  bool configure(exchange& ex, const std::string& url, const headerMap& headers) {
    optionSetter set(ex.easy.get());
    setTransferOptions(set, ex, url);
    setMethod(set, ex);
    setHeaders(set, ex, headers);
    return set.ok();
  }

  // What every transfer of this client has: the URL, the loop's callbacks, redirects as Go
  // follows them, the limits and TLS.
  void setTransferOptions(optionSetter& set, exchange& ex, const std::string& url) {
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&ex));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, ex.errbuf);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, maxRedirects);
    set(CURLOPT_NOPROXY, noProxy_.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    if (options_.timeout.count() > 0) {
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    }
    if (options_.connectTimeout.count() > 0) {
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    }
    if (options_.keepAlive.count() > 0) {
      set(CURLOPT_TCP_KEEPALIVE, 1L);
      set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
      set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
    }
    if (options_.tlsSkipVerify) {
      set(CURLOPT_SSL_VERIFYPEER, 0L);
      set(CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      set(CURLOPT_SSL_VERIFYPEER, 1L);
      set(CURLOPT_SSL_VERIFYHOST, 2L);
    }
  }

  httpClientOptions options_;
  std::string noProxy_;
};

}  // namespace

// Whole mebibytes are printed as such: 10485760 gives "10 MiB", while 1500000 is printed in bytes.
std::string responseTooLargeError::text() const {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (limit % mib == 0) return absl::StrCat("response body larger than ", limit / mib, " MiB");
  return absl::StrCat("response body larger than ", limit, " bytes");
}

// Reports a loop that failed to initialise once, at creation, instead of leaving it to each
// request's checks.
base::result<std::shared_ptr<httpClient>> httpClient::create(httpClientOptions options) {
  curlLoop& loop = curlLoop::get();
  if (base::error e = loop.initError()) return e;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!options.tlsSkipVerify && (info->features & CURL_VERSION_SSL) == 0) {
    return base::newError("failed to set up TLS: libcurl was built without TLS support");
  }
  return std::shared_ptr<httpClient>(std::make_shared<curlClient>(std::move(options)));
}

}  // namespace host
