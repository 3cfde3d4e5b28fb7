#include "host/http_client.h"

#include <absl/base/thread_annotations.h>
#include <absl/strings/ascii.h>
#include <absl/strings/escaping.h>
#include <absl/strings/match.h>
#include <absl/strings/str_cat.h>
#include <absl/synchronization/mutex.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace host {
namespace {

constexpr long kMaxRedirects = 10;

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using easyHandle = std::unique_ptr<CURL, easyDeleter>;

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using headerList = std::unique_ptr<curl_slist, slistDeleter>;

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "GET" -> "Get", like Go's url.Error operation.
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += base::toLowerASCII(method.substr(1));
  return op;
}

// The parts of an absolute URL that the client checks before sending.
struct urlParts {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // without user-info and port; brackets kept for IPv6
  std::string port;
  std::string redacted;  // the URL without user-info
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
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // the user-info
  }
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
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
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Hop-by-hop and framing headers, never copied from the incoming call.
bool isUnforwardable(std::string_view canonical) {
  static constexpr std::string_view kSkip[] = {"Host",    "Connection", "Content-Length",
                                               "Transfer-Encoding", "Keep-Alive", "Te",
                                               "Trailer", "Upgrade"};
  for (std::string_view s : kSkip) {
    if (canonical == s) return true;
  }
  return canonical.starts_with("Proxy-");
}

// The entry of a name, comparing names without regard to case.
headerMap::iterator findHeader(headerMap& headers, std::string_view name) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::equalFoldASCII(it->first, name)) return it;
  }
  return headers.end();
}

// The request's headers with the incoming call's headers added for each name that the request
// leaves absent or whose first value is empty.
headerMap withForwarded(const headerMap& own, const headerMap& incoming) {
  headerMap out = own;
  for (const auto& [name, values] : incoming) {
    std::string canonical = canonicalHeaderKey(name);
    if (isUnforwardable(canonical) || values.empty()) continue;
    auto it = findHeader(out, canonical);
    if (it == out.end()) {
      out.emplace(canonical, values);
    } else if (it->second.empty() || it->second.front().empty()) {
      it->second.insert(it->second.end(), values.begin(), values.end());
    }
  }
  return out;
}

// One exchange. Set up by `start` on the caller's thread; once queued, everything but the
// outcome belongs to the loop thread.
class exchange {
 public:
  context ctx;
  context::registration ctxReg;
  easyHandle easy;
  headerList headers;
  std::string method;
  std::string redactedURL;
  std::string hostPort;  // for dial errors when libcurl knows no address
  std::string body;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::steady_clock::time_point started;
  std::size_t maxBody = defaultMaxResponseBytes;
  bool only200 = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Set when the request failed before it could be sent.
  base::error early;
  std::function<void(base::result<httpResponse>)> done;
  bool inMulti = false;

  // The response as it arrives. A block is the header section of one answer; only the final
  // answer's block (not a 1xx, not a redirect being followed) becomes the response.
  bool gotHeaders = false;
  int blockStatus = 0;
  bool blockHasLocation = false;
  headerMap blockHeaders;
  std::string lastHeaderName;
  httpResponse response;
  // Set by the callbacks when they cut the transfer short on purpose: the answer is complete
  // without its body (a status other than 200 under `only200`), or the body is over the cap.
  bool endedAfterHeaders = false;
  base::error cutOff;

  void finish(base::result<httpResponse> r) {
    if (done) {
      auto fn = std::move(done);
      fn(std::move(r));
      return;
    }
    absl::MutexLock l(&mu_);
    outcome_.emplace(std::move(r));
  }

  base::result<httpResponse> wait() {
    absl::MutexLock l(&mu_);
    mu_.Await(absl::Condition(
        +[](std::optional<base::result<httpResponse>>* o) { return o->has_value(); }, &outcome_));
    if (taken_) return base::newError("http: response already taken");
    taken_ = true;
    return std::move(*outcome_);
  }

 private:
  absl::Mutex mu_;
  std::optional<base::result<httpResponse>> outcome_ ABSL_GUARDED_BY(mu_);
  bool taken_ ABSL_GUARDED_BY(mu_) = false;
};

class pendingExchange final : public pendingResponse {
 public:
  explicit pendingExchange(std::shared_ptr<exchange> ex) : ex_(std::move(ex)) {}
  base::result<httpResponse> wait() override { return ex_->wait(); }

 private:
  std::shared_ptr<exchange> ex_;
};

// The Content-Length an answer announces; 0 when it announces none or an unreadable one.
std::size_t declaredLength(const headerMap& headers) {
  auto it = headers.find("Content-Length");
  if (it == headers.end() || it->second.empty()) return 0;
  std::size_t n = 0;
  for (char c : it->second.front()) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return 0;
    if (n > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::numeric_limits<std::size_t>::max();
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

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
    bool interim = ex->blockStatus < 200;
    bool followed = isFollowedRedirect(ex->blockStatus) && ex->blockHasLocation;
    if (!interim && !followed) {
      ex->gotHeaders = true;
      ex->response.status = ex->blockStatus;
      ex->response.headers = std::move(ex->blockHeaders);
      ex->response.body.clear();
      if (ex->only200 && ex->response.status != 200) {
        ex->endedAfterHeaders = true;
        return 0;  // ends the transfer; the connection is closed, not drained
      }
      if (declaredLength(ex->response.headers) > ex->maxBody && ex->method != "HEAD") {
        ex->cutOff = base::makeError<responseTooLargeError>(ex->maxBody);
        return 0;
      }
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header.
    auto it = ex->blockHeaders.find(ex->lastHeaderName);
    if (it != ex->blockHeaders.end() && !it->second.empty()) {
      it->second.back() += " ";
      it->second.back() += trimSpace(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = canonicalHeaderKey(line.substr(0, colon));
  std::string value(trimSpace(line.substr(colon + 1)));
  if (name == "Location") ex->blockHasLocation = true;
  ex->blockHeaders[name].push_back(std::move(value));
  ex->lastHeaderName = std::move(name);
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<exchange*>(userdata);
  size_t len = size * n;
  if (!ex->gotHeaders) return len;
  if (len > ex->maxBody - ex->response.body.size()) {
    ex->cutOff = base::makeError<responseTooLargeError>(ex->maxBody);
    return 0;  // ends the transfer and drops the connection
  }
  ex->response.body.append(data, len);
  return len;
}

// "127.0.0.1:3000" or "[::1]:3000" of the address libcurl last tried.
std::string remoteAddress(exchange& ex) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(ex.easy.get(), CURLINFO_PRIMARY_PORT, &port);
  if (ip == nullptr || *ip == '\0' || port == 0) return ex.hostPort;
  if (std::strchr(ip, ':') != nullptr) return absl::StrCat("[", ip, "]:", port);
  return absl::StrCat(ip, ":", port);
}

// The system's text for an errno value, lower-cased at the start like Go's.
std::string errnoText(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty()) s[0] = absl::ascii_tolower(s[0]);
  return s;
}

std::string curlDetail(const exchange& ex, CURLcode code) {
  if (ex.errbuf[0] != '\0') return ex.errbuf;
  return curl_easy_strerror(code);
}

// The Go-like text of a failed transfer: what follows `Get "url": ` (or the whole text of a
// failure while reading the body), and the cause to keep in the chain.
std::pair<std::string, base::error> failureText(exchange& ex, CURLcode code) {
  long osErr = 0;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_OS_ERRNO, &osErr);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connectUS = 0;
      curl_easy_getinfo(ex.easy.get(), CURLINFO_CONNECT_TIME_T, &connectUS);
      bool dialLimit = connectUS == 0 && ex.connectTimeout.count() > 0 &&
                       (ex.timeout.count() == 0 || ex.connectTimeout < ex.timeout);
      if (dialLimit) {
        return {absl::StrCat("dial tcp ", remoteAddress(ex), ": i/o timeout"),
                base::deadlineExceededError()};
      }
      if (ex.gotHeaders) {
        return {"context deadline exceeded (Client.Timeout or context cancellation while reading "
                "body)",
                base::deadlineExceededError()};
      }
      return {"context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
              base::deadlineExceededError()};
    }
    case CURLE_COULDNT_CONNECT:
      if (osErr != 0) {
        std::string t =
            absl::StrCat("dial tcp ", remoteAddress(ex), ": connect: ", errnoText(osErr));
        return {t, base::newError(t)};
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST: {
      urlParts p = splitURL(ex.redactedURL);
      std::string t = absl::StrCat("dial tcp: lookup ", p.host, ": no such host");
      return {t, base::newError(t)};
    }
    case CURLE_TOO_MANY_REDIRECTS: {
      std::string t = absl::StrCat("stopped after ", kMaxRedirects, " redirects");
      return {t, base::newError(t)};
    }
    case CURLE_GOT_NOTHING:
      return {"EOF", base::newError("EOF")};
    case CURLE_PARTIAL_FILE:
      if (ex.gotHeaders) return {"unexpected EOF", base::newError("unexpected EOF")};
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr != 0) {
        std::string t = absl::StrCat(code == CURLE_RECV_ERROR ? "read tcp " : "write tcp ",
                                     remoteAddress(ex), ": ", errnoText(osErr));
        return {t, base::newError(t)};
      }
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: {
      std::string t = absl::StrCat("tls: failed to verify certificate: ", curlDetail(ex, code));
      return {t, base::newError(t)};
    }
    case CURLE_SSL_CONNECT_ERROR: {
      std::string t = absl::StrCat("tls: handshake failure: ", curlDetail(ex, code));
      return {t, base::newError(t)};
    }
    default:
      break;
  }
  std::string t = curlDetail(ex, code);
  return {t, base::newError(t)};
}

// The error of an exchange that ended with `cause`, whose own text is `detail`.
base::error transportError(const exchange& ex, const std::string& detail, base::error cause) {
  std::string text = ex.gotHeaders ? detail
                                   : absl::StrCat(errorOp(ex.method), " ",
                                                  base::goQuote(ex.redactedURL), ": ", detail);
  return base::makeError<httpTransportError>(std::move(text), ex.gotHeaders,
                                             ex.gotHeaders ? ex.response.status : 0,
                                             std::move(cause));
}

// The process-wide event loop: one thread, one curl multi handle. Never destroyed, so that a
// request started during static destruction finds a stopped loop rather than freed memory; its
// thread is stopped and joined at process exit.
class curlLoop {
 public:
  static curlLoop& get() {
    static curlLoop* loop = new curlLoop();
    // Destroyed before libcurl's and OpenSSL's exit handlers run, as it is made after them.
    static struct stopAtExit {
      ~stopAtExit() { loop->stop(); }
    } stopper;
    return *loop;
  }

  base::error initError() const { return initErr_; }

  // Hands `ex` to the loop, which adds it to the multi handle or fails it. When the loop is
  // stopped, fails it on this thread.
  void submit(std::shared_ptr<exchange> ex) {
    {
      absl::MutexLock l(&mu_);
      if (!closed_) {
        commands_.push_back({std::move(ex), {}});
        // A non-blocking write to libcurl's wake-up pipe; under the lock so that the multi
        // handle cannot be cleaned up meanwhile.
        curl_multi_wakeup(multi_);
        return;
      }
    }
    ex->finish(base::makeError<httpTransportError>(
        absl::StrCat(errorOp(ex->method), " ", base::goQuote(ex->redactedURL),
                     ": http client is shut down"),
        false, 0, base::newError("http client is shut down")));
  }

  // Asks the loop to abort `ex` (if still running) with its context's error.
  void cancel(std::weak_ptr<exchange> ex) {
    absl::MutexLock l(&mu_);
    if (closed_) return;
    commands_.push_back({nullptr, std::move(ex)});
    curl_multi_wakeup(multi_);
  }

 private:
  struct command {
    std::shared_ptr<exchange> add;
    std::weak_ptr<exchange> cancel;
  };

  curlLoop() {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      initErr_ = base::newError(absl::StrCat("failed to initialise libcurl: ",
                                             curl_easy_strerror(rc)));
      absl::MutexLock l(&mu_);
      closed_ = true;
      return;
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      initErr_ = base::newError("failed to initialise libcurl: no multi handle");
      absl::MutexLock l(&mu_);
      closed_ = true;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      absl::MutexLock l(&mu_);
      if (stopping_ || closed_) return;
      stopping_ = true;
      curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // exit() called from a completion callback
      } else {
        thread_.join();
      }
    }
  }

  void run() {
    for (;;) {
      std::vector<command> cmds;
      bool stopping;
      {
        absl::MutexLock l(&mu_);
        cmds.swap(commands_);
        stopping = stopping_;
      }
      for (command& c : cmds) {
        if (c.add) {
          begin(std::move(c.add));
        } else if (auto ex = c.cancel.lock()) {
          if (ex->inMulti) {
            base::error err = ex->ctx.err();
            end(ex, transportError(*ex, err.text(), err));
          }
        }
      }
      if (stopping) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        std::shared_ptr<exchange> ex = it->second;
        CURLcode code = msg->data.result;
        if (code == CURLE_OK || ex->endedAfterHeaders) {
          if (ex->timeout.count() > 0) ex->response.deadline = ex->started + ex->timeout;
          end(ex, std::move(ex->response));
        } else if (ex->cutOff) {
          base::error cause = ex->cutOff;
          end(ex, transportError(*ex, cause.text(), cause));
        } else {
          auto [detail, cause] = failureText(*ex, code);
          end(ex, transportError(*ex, detail, std::move(cause)));
        }
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Shutting down: fail whatever is still running or queued.
    std::vector<command> rest;
    {
      absl::MutexLock l(&mu_);
      closed_ = true;
      rest.swap(commands_);
    }
    base::error down = base::newError("http client is shut down");
    while (!active_.empty()) {
      std::shared_ptr<exchange> ex = active_.begin()->second;
      end(ex, transportError(*ex, down.text(), down));
    }
    for (command& c : rest) {
      if (c.add) c.add->finish(transportError(*c.add, down.text(), down));
    }
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  void begin(std::shared_ptr<exchange> ex) {
    if (ex->early) {
      finishUnstarted(*ex, ex->early);
      return;
    }
    if (ex->ctx.done()) {
      base::error err = ex->ctx.err();
      finishUnstarted(*ex, transportError(*ex, err.text(), err));
      return;
    }
    CURLMcode rc = curl_multi_add_handle(multi_, ex->easy.get());
    if (rc != CURLM_OK) {
      base::error cause = base::newError(curl_multi_strerror(rc));
      finishUnstarted(*ex, transportError(*ex, cause.text(), cause));
      return;
    }
    ex->inMulti = true;
    active_.emplace(ex->easy.get(), std::move(ex));
  }

  static void finishUnstarted(exchange& ex, base::error err) {
    ex.ctxReg.reset();
    ex.easy.reset();
    ex.finish(std::move(err));
  }

  // Takes `ex` off the multi handle, frees its libcurl resources and reports `r`.
  void end(const std::shared_ptr<exchange>& ex, base::result<httpResponse> r) {
    curl_multi_remove_handle(multi_, ex->easy.get());
    active_.erase(ex->easy.get());
    ex->inMulti = false;
    ex->ctxReg.reset();
    ex->easy.reset();
    ex->headers.reset();
    ex->finish(std::move(r));
  }

  base::error initErr_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  // Loop thread only.
  std::map<CURL*, std::shared_ptr<exchange>> active_;

  // State below is protected by mu_.
  absl::Mutex mu_;
  std::vector<command> commands_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

class curlClient final : public httpClient {
 public:
  explicit curlClient(httpClientOptions options) : options_(std::move(options)) {
    // Like Go's proxy-from-environment: requests to loopback addresses never use a proxy.
    const char* np = std::getenv("NO_PROXY");
    if (np == nullptr) np = std::getenv("no_proxy");
    noProxy_ = np != nullptr && *np != '\0' ? absl::StrCat(np, ",localhost,127.0.0.1,::1")
                                             : "localhost,127.0.0.1,::1";
  }

  std::shared_ptr<pendingResponse> start(const context& ctx, const outboundRequest& req) override {
    auto ex = prepare(ctx, req, nullptr);
    auto pending = std::make_shared<pendingExchange>(ex);
    launch(std::move(ex));
    return pending;
  }

  void startWithCallback(const context& ctx, const outboundRequest& req,
                         std::function<void(base::result<httpResponse>)> done) override {
    launch(prepare(ctx, req, std::move(done)));
  }

 private:
  void launch(std::shared_ptr<exchange> ex) {
    curlLoop& loop = curlLoop::get();
    if (!ex->early) {
      std::weak_ptr<exchange> weak = ex;
      // Registered before the loop sees the exchange, so only the loop thread touches the
      // registration afterwards. Runs at once when the context is already done; the loop then
      // fails the exchange when it takes it up.
      ex->ctxReg = ex->ctx.onDone([&loop, weak] { loop.cancel(weak); });
    }
    loop.submit(std::move(ex));
  }

  std::shared_ptr<exchange> prepare(const context& ctx, const outboundRequest& req,
                                    std::function<void(base::result<httpResponse>)> done) {
    auto ex = std::make_shared<exchange>();
    ex->ctx = ctx;
    ex->done = std::move(done);
    ex->method = req.method.empty() ? "GET" : req.method;
    ex->timeout = options_.timeout;
    ex->connectTimeout = options_.connectTimeout;
    ex->started = std::chrono::steady_clock::now();
    ex->maxBody = options_.maxResponseBytes > 0 ? options_.maxResponseBytes
                                                : defaultMaxResponseBytes;
    ex->only200 = options_.only200Bodies;
    ex->body = req.body;

    urlParts parts = splitURL(req.url);
    ex->redactedURL = parts.redacted;
    auto fail = [&](std::string detail) {
      ex->early = transportError(*ex, detail, base::newError(detail));
      return ex;
    };
    if (base::error e = curlLoop::get().initError()) return fail(e.text());
    for (unsigned char c : req.url) {
      if (c < 0x20 || c == 0x7f) {
        std::string detail = "net/url: invalid control character in URL";
        ex->early = base::makeError<httpTransportError>(
            absl::StrCat("parse ", base::goQuote(ex->redactedURL), ": ", detail), false, 0,
            base::newError(detail));
        return ex;
      }
    }
    if (parts.missingScheme) {
      std::string detail = "missing protocol scheme";
      ex->early = base::makeError<httpTransportError>(
          absl::StrCat("parse ", base::goQuote(ex->redactedURL), ": ", detail), false, 0,
          base::newError(detail));
      return ex;
    }
    if (parts.scheme != "http" && parts.scheme != "https") {
      return fail(absl::StrCat("unsupported protocol scheme ", base::goQuote(parts.scheme)));
    }

    headerMap headers =
        options_.forwardHeaders ? withForwarded(req.headers, *options_.forwardHeaders) : req.headers;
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
    urlHandle check(curl_url());
    if (check == nullptr) return fail("out of memory");
    if (CURLUcode rc = curl_url_set(check.get(), CURLUPART_URL, req.url.c_str(), 0);
        rc != CURLUE_OK) {
      std::string detail = curl_url_strerror(rc);
      ex->early = base::makeError<httpTransportError>(
          absl::StrCat("parse ", base::goQuote(ex->redactedURL), ": ", detail), false, 0,
          base::newError(detail));
      return ex;
    }
    ex->hostPort = absl::StrCat(parts.host, ":",
                                !parts.port.empty() ? parts.port
                                : parts.scheme == "https" ? "443"
                                                          : "80");

    ex->easy.reset(curl_easy_init());
    if (ex->easy == nullptr) return fail("failed to create a curl handle");
    if (!configure(*ex, req.url, headers)) return fail("failed to configure a curl handle");
    return ex;
  }

  bool configure(exchange& ex, const std::string& url, const headerMap& headers) {
    CURL* h = ex.easy.get();
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      if (curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&ex));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, ex.errbuf);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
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

    // Exactly the given headers: libcurl's own Accept, Expect and (for bodies) Content-Type are
    // suppressed unless the request sets them.
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next == nullptr) {
        ok = false;
        return;
      }
      list = next;
    };
    for (const auto& [name, values] : headers) {
      for (const std::string& v : values) {
        // "Name;" is libcurl's way to send a header with an empty value.
        append(v.empty() ? name + ";" : absl::StrCat(name, ": ", v));
      }
    }
    for (std::string_view own : {"Accept", "Expect", "Content-Type"}) {
      auto it = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& e) { return base::equalFoldASCII(e.first, own); });
      if (it == headers.end() || it->second.empty()) append(std::string(own) + ":");
    }
    ex.headers.reset(list);
    set(CURLOPT_HTTPHEADER, list);
    return ok;
  }

  httpClientOptions options_;
  std::string noProxy_;
};

}  // namespace

std::string responseTooLargeError::text() const {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (limit % mib == 0) return absl::StrCat("response body larger than ", limit / mib, " MiB");
  return absl::StrCat("response body larger than ", limit, " bytes");
}

base::result<std::shared_ptr<httpClient>> httpClient::create(httpClientOptions options) {
  curlLoop& loop = curlLoop::get();
  if (base::error e = loop.initError()) return e;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!options.tlsSkipVerify && (info->features & CURL_VERSION_SSL) == 0) {
    return base::newError("failed to set up TLS: libcurl was built without TLS support");
  }
  return std::shared_ptr<httpClient>(std::make_shared<curlClient>(std::move(options)));
}

std::vector<base::result<httpResponse>> waitAll(
    const std::vector<std::shared_ptr<pendingResponse>>& pending) {
  std::vector<base::result<httpResponse>> out;
  out.reserve(pending.size());
  for (const auto& p : pending) out.push_back(p->wait());
  return out;
}

}  // namespace host
