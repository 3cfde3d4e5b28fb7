// URL references and form queries with the behaviour of Go's net/url.
//
// - queryEscape / pathEscape: url.QueryEscape / url.PathEscape (upper-case hex; QueryEscape keeps
//   only A-Za-z0-9 and "-_.~" and writes a space as "+").
// - queryValues: an ordered multi-value map like url.Values; encode() writes names in ascending
//   byte order, each name's values in insertion order, joined by "&".
// - parseQuery: url.ParseQuery; pairs that fail are dropped, the rest kept, and an error says
//   that something was dropped.
// - parseURL / url::toString: url.Parse and URL.String. Callers typically parse a link, change
//   rawQuery and write it back.
//
// Pure values and functions; thread-safe.
//
//   auto u = base::parseURL("/d/abc/x?orgId=1");
//   if (u.ok()) { u->rawQuery += "&" + vals.encode(); link = u->toString(); }
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// url.QueryEscape: form encoding of one query component.
std::string queryEscape(std::string_view s);
void appendQueryEscape(std::string& out, std::string_view s);

// The index of the ":" that ends the scheme `raw` starts with, as Go's url.Parse reads it (a
// letter, then letters, digits, "+", "-" or "."); 0 when `raw` starts with ":" (Go's "missing
// protocol scheme"); npos when there is no scheme.
std::size_t schemeEnd(std::string_view raw);

// `u` without the user-info of its authority, for logs and error texts: after "scheme://", up to
// the last "@" before the first "/", "?" or "#". Without a scheme or an authority, `u` as is.
//   http://admin:secret@127.0.0.1:8080/api?x=1  ->  http://127.0.0.1:8080/api?x=1
std::string redactURL(std::string_view u);

// `text` with the user-info ("user:password@") taken out of every URL authority in it: after
// each "://", up to the last "@" before the authority ends ("/", "?", "#", a space, a quote or a
// backslash). Works on whole texts such as error messages that quote a URL, parseable or not:
//   parse "http://lu:pw@[::1": missing ']' in host  ->  parse "http://[::1": missing ']' in host
std::string redactUserInfo(std::string_view text);

// url.PathEscape: escaping of one path segment ("/" is escaped too; a space is "%20").
std::string pathEscape(std::string_view s);

// url.QueryUnescape: "+" is a space, %XX decoded. Fails with `invalid URL escape "%zz"` (the bad
// escape, at most three bytes, Go-quoted).
result<std::string> queryUnescape(std::string_view s);

// url.PathUnescape: like queryUnescape but "+" stays "+".
result<std::string> pathUnescape(std::string_view s);

// Ordered multi-value parameters (url.Values).
class queryValues {
 public:
  using map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends a value to the name's list.
  void add(std::string_view name, std::string_view value);
  // Replaces the name's list by the single value.
  void set(std::string_view name, std::string_view value);
  // The first value of the name, or "" when absent.
  std::string get(std::string_view name) const;
  // All values of the name in order, or an empty list when absent.
  const std::vector<std::string>& values(std::string_view name) const;
  bool has(std::string_view name) const;
  void erase(std::string_view name);
  bool empty() const { return m_.empty(); }

  // url.Values.Encode: "a=1&a=2&b=x+y"; "" when empty.
  std::string encode() const;

  const map& entries() const { return m_; }

 private:
  map m_;
};

// The decoded values and the first error worth reporting (Go's rules: a ";" in a pair gives
// "invalid semicolon separator in query" and overrides an earlier escape error; otherwise the
// first `invalid URL escape "%zz"`). Pairs with an error are dropped.
struct parsedQuery {
  queryValues values;
  error err;
};

// url.ParseQuery.
parsedQuery parseQuery(std::string_view raw);

// User name and password of a URL; an empty optional-like state is `present == false`.
struct urlUserinfo {
  bool present = false;
  std::string username;
  std::string password;
  bool passwordSet = false;
};

// A parsed URL reference (Go's url.URL fields).
struct url {
  std::string scheme;  // lower-cased
  std::string opaque;  // rootless path of an absolute URL ("mailto:x@y" -> "x@y")
  urlUserinfo user;
  std::string host;         // host or host:port, unescaped
  bool omitHost = false;    // "scheme:/path": written back without an empty authority "//"
  std::string path;         // unescaped
  std::string rawPath;      // original escaped path when it differs from the default escaping
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // text after "?", not decoded and not validated
  std::string fragment;     // unescaped
  std::string rawFragment;  // original escaped fragment when it differs from the default

  // URL.EscapedPath / URL.EscapedFragment.
  std::string escapedPath() const;
  std::string escapedFragment() const;

  // URL.String: the canonical form.
  std::string toString() const;
};

// url.Parse. Fails on an invalid percent escape (`invalid URL escape "%zz"`), an ASCII control
// byte ("net/url: invalid control character in URL"), a bad host or port, a colon in the first
// segment of a relative path, and the other references Go refuses. The error text is Go's:
// `parse "<raw>": <reason>`.
result<url> parseURL(std::string_view raw);

}  // namespace base
