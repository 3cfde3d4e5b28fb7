#include "host/http.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/text.h"
#include "host/log.h"
#include "host/metrics.h"

namespace host {

namespace {

// Bytes Go's textproto accepts in a header name (RFC 7230 token characters).
bool isTokenByte(unsigned char c) {
  // Drops non-ASCII bytes, control characters, space and DEL; the switch below then drops the
  // separators. The parameter is unsigned so that bytes from 0x80 up do not compare as negative.
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  switch (c) {
    case '"':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Counts and times every resource request by route and status.
struct routeMetrics {
  counterFamily& requests =
      metrics().counter("lumeno_resource_requests_total", "Resource requests by route and status.",
                        {"route", "status"});
  histogramFamily& durations = metrics().histogram(
      "lumeno_resource_request_duration_seconds",
      "Time to answer a resource request, by route and status.", {"route", "status"});

  static routeMetrics& get() {
    static routeMetrics* m = new routeMetrics();  // never destroyed: used until exit
    return *m;
  }
};

// Forwards to the real writer and remembers the status the handler settled on.
class statusRecorder final : public responseWriter {
 public:
  explicit statusRecorder(responseWriter& w) : w_(w) {}
  headerMap& header() override { return w_.header(); }
  void writeHeader(int status) override {
    // The first status wins, as in bufferedWriter, so the metrics match the answer. Later calls
    // are still forwarded.
    if (status_ == 0) status_ = status;
    w_.writeHeader(status);
  }
  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    w_.write(data);
  }
  void write(std::string&& data) override {
    // A write without a status settles on 200, the same default the buffering writer applies.
    if (status_ == 0) status_ = 200;
    w_.write(std::move(data));
  }
  task<bool> flush() override { return w_.flush(); }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  responseWriter& w_;
  int status_ = 0;
};

void writeNotFound(responseWriter& w) { writePlainError(w, "404 page not found", 404); }

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// A small form of Go's http.DetectContentType: HTML, XML, PDF, then text versus binary.
std::string detectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0c' ||
                              data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  // Leading white space is skipped for the markup checks only; the PDF signature must be at the
  // very start of the data.
  std::string_view trimmed = data.substr(ws);
  static constexpr std::string_view htmlTags[] = {"<!DOCTYPE HTML",
                                                  "<HTML",
                                                  "<HEAD",
                                                  "<SCRIPT",
                                                  "<IFRAME",
                                                  "<H1",
                                                  "<DIV",
                                                  "<FONT",
                                                  "<TABLE",
                                                  "<A",
                                                  "<STYLE",
                                                  "<TITLE",
                                                  "<B",
                                                  "<BODY",
                                                  "<BR",
                                                  "<P",
                                                  "<!--"};
  for (std::string_view tag : htmlTags) {
    // The tag must be followed by a space or '>'. So "<body>" does not match "<B", where an 'o'
    // follows, but does match "<BODY". The size check keeps the index in range when the data ends
    // right after the tag.
    if (hasPrefixFold(trimmed, tag) && trimmed.size() > tag.size() &&
        (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  for (unsigned char c : data) {
    // Of the control bytes, only tab, line feed, form feed, carriage return and escape (0x1b) pass
    // as text. Bytes from 0x7f up pass too, so UTF-8 counts as text.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Buffers what a handler writes for one resource call; with a sender, flush() sends the buffer
// as one part of the answer.
class bufferedWriter final : public responseWriter {
 public:
  bufferedWriter() = default;
  explicit bufferedWriter(callResourceSender& sender) : sender_(&sender) {}

  headerMap& header() override {
    // After the status the handler still sees the headers it set, but changes no longer reach
    // the answer: they go to a copy, made only when the handler looks again.
    if (wroteHeader_ && !headerCopied_) {
      header_ = sent_;
      headerCopied_ = true;
    }
    return header_;
  }

  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
    sent_ = std::move(header_);
    header_.clear();
  }

  void write(std::string_view data) override {
    if (!wroteHeader_) writeHeader(200);
    body_.append(data);
  }
  void write(std::string&& data) override {
    if (!wroteHeader_) writeHeader(200);
    if (body_.empty()) {
      // An empty buffer takes over the caller's string, which spares a copy of a large body
      // written in one go.
      body_ = std::move(data);
    } else {
      body_.append(data);
    }
  }

  task<bool> flush() override {
    // Nothing leaves before the handler chose a valid status: an invalid one still ends as a
    // 500 answer of its own.
    if (sender_ == nullptr || !validStatus()) co_return true;
    if (!wroteHeader_) writeHeader(200);
    (void)header();  // the handler goes on after this part and may still look at its headers
    callResourceResponse part = take();
    bool ok = co_await sender_->sendPart(std::move(part));
    co_return ok;
  }

  // No status yet counts as valid, because it will become 200.
  bool validStatus() const { return !wroteHeader_ || (status_ >= 100 && status_ <= 999); }
  // Whether a part of the answer has gone out (its status and headers with it).
  bool sentPart() const { return sentPart_; }

  // The answer's next message: status and headers the first time, the body written since.
  callResourceResponse take() {
    if (sentPart_) {
      callResourceResponse rest;
      rest.body = std::move(body_);
      // A moved-from string has an unspecified value, so clear it before the handler appends
      // again.
      body_.clear();
      return rest;
    }
    // Set when the part is taken, before it is sent, so even a failed send rules out a second
    // status.
    sentPart_ = true;
    // Has to come before the headers are moved out: it is what copies header_ to sent_ when the
    // handler wrote nothing.
    if (!wroteHeader_) writeHeader(200);
    callResourceResponse msg;
    msg.status = status_;
    msg.headers = std::move(sent_);
    // Guesses the type from the first part's body alone, and only when the handler set neither
    // header. An empty body gets no type.
    if (!body_.empty() && msg.headers.find("Content-Type") == msg.headers.end() &&
        msg.headers.find("Transfer-Encoding") == msg.headers.end()) {
      msg.headers["Content-Type"] = {detectContentType(body_)};
    }
    msg.body = std::move(body_);
    body_.clear();
    return msg;
  }

 private:
  callResourceSender* sender_ = nullptr;
  bool sentPart_ = false;
  headerMap header_;
  headerMap sent_;
  bool wroteHeader_ = false;
  bool headerCopied_ = false;
  int status_ = 200;
  std::string body_;
};

// Uses a fresh writer, so nothing of the failed handler's headers or body gets into the answer.
callResourceResponse internalError() {
  bufferedWriter w;
  writePlainError(w, "Internal Server Error", 500);
  return w.take();
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::upperASCII(c) : base::lowerASCII(c);
    upper = c == '-';
  }
  return out;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

std::string headerValue(const headerMap& headers, std::string_view name) {
  auto it = headers.find(canonicalHeaderKey(name));
  // A missing header and one with an empty value list both give "". Only keys stored in canonical
  // form are found, as the lookup name is canonicalised and the map's keys are not.
  if (it == headers.end() || it->second.empty()) return "";
  return it->second.front();
}

namespace {
// The coroutine keeps references to fn, w and r, so all three must outlive the task. fn lives in
// the closure that syncHandler returns.
task<void> runSync(const std::function<void(responseWriter&, const request&)>& fn,
                   responseWriter& w, const request& r) {
  fn(w, r);
  co_return;
}
}  // namespace

handlerFunc syncHandler(std::function<void(responseWriter&, const request&)> fn) {
  return [fn = std::move(fn)](responseWriter& w, const request& r) { return runSync(fn, w, r); };
}

void router::handle(std::string path, handlerFunc fn, runsOn where) {
  // emplace keeps an existing entry, so the first handler registered for a path stays.
  routes_.emplace(std::move(path), entry{std::move(fn), where});
}

task<void> router::serve(responseWriter& w, const request& r) const {
  auto it = routes_.find(r.path);
  const std::string& route = it == routes_.end() ? std::string("unmatched") : it->first;
  statusRecorder rec(w);
  auto start = std::chrono::steady_clock::now();
  auto record = [&](int status) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string code = std::to_string(status);
    routeMetrics& m = routeMetrics::get();
    rememberedSeries(m.requests, route, code).inc();
    rememberedSeries(m.durations, route, code).observe(secs);
  };
  std::exception_ptr thrown;
  try {
    if (it == routes_.end()) {
      writeNotFound(rec);
    } else {
      if (it->second.where == runsOn::workerPool) {
        co_await resumeOnPool{};
        if (r.ctx.done()) co_return;  // the caller left while the call waited for a worker
      }
      co_await it->second.fn(rec, r);
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    record(500);  // the adapter answers a throwing handler with 500
    std::rethrow_exception(thrown);
  }
  record(rec.status());
}

void writePlainError(responseWriter& w, std::string_view message, int status) {
  // Headers go first, since writeHeader() fixes what is sent. Headers the handler set earlier
  // stay, apart from these two.
  w.header()["Content-Type"] = {"text/plain; charset=utf-8"};
  w.header()["X-Content-Type-Options"] = {"nosniff"};
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

std::string rawQueryOf(std::string_view url) {
  // The fragment is cut off first, so a '?' inside it starts no query: "/a?x=1#f" gives "x=1" and
  // "/a#f?x=1" gives "".
  url = url.substr(0, url.find('#'));
  size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  return std::string(url.substr(q + 1));
}

task<base::error> httpAdapter::callResource(const context& ctx, const callResourceRequest& req,
                                            callResourceSender& sender) const {
  request r;
  r.method = req.method;
  r.path = req.path.starts_with('/') ? req.path : "/" + req.path;
  r.rawQuery = rawQueryOf(req.url);
  // The call's names are sorted and mostly canonical already, so each one usually goes at the
  // end: with the hint, building the map costs no search per header.
  for (const auto& [k, v] : req.headers) {
    auto& values = r.headers.try_emplace(r.headers.end(), canonicalHeaderKey(k))->second;
    values.insert(values.end(), v.begin(), v.end());
  }
  r.body = req.body;
  r.ctx = ctx.withPlugin(req.plugin);

  callResourceResponse msg;
  bufferedWriter w(sender);
  try {
    co_await handler_(w, r);
    if (w.sentPart()) {
      // The last part; what the handler wrote after its last flush, if anything.
      msg = w.take();
      if (msg.body.empty()) co_return base::error();
    } else if (w.validStatus()) {
      msg = w.take();
    } else {
      logger().error("resource handler failed",
                     {{"path", r.path}, {"error", "invalid response status code"}});
      msg = internalError();
    }
  } catch (const std::exception& e) {
    logger().error("resource handler failed", {{"path", r.path}, {"error", e.what()}});
    // Once a part went out, its status stands: the call ends in error instead.
    if (w.sentPart()) {
      std::string text = std::string("resource handler failed: ") + e.what();
      co_return base::newError(text);
    }
    msg = internalError();
  } catch (...) {
    logger().error("resource handler failed", {{"path", r.path}, {"error", "unknown exception"}});
    if (w.sentPart()) co_return base::newError("resource handler failed");
    msg = internalError();
  }
  // The last (or only) message; after parts it waits for the one before without a thread.
  bool sent = co_await sender.sendPart(std::move(msg));
  if (!sent) co_return base::newError("failed to send resource response");
  co_return base::error();
}

}  // namespace host
