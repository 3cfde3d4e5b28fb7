/*
 * Splits URLs into their parts, puts them back together, and escapes or unescapes text by the
 * rules of the part it belongs to. shouldEscape holds those rules; escape, unescape and
 * validEncoded consult it with a mode. parseURL cuts off the fragment, then parseWithoutFragment
 * takes scheme, query, authority and path in that order, each step working on what the one before
 * left. The decoded path and fragment are stored, with the raw spelling beside them only where
 * escaping would not reproduce it, and toString uses that spelling while it still matches. Query
 * strings go through parseQuery and queryValues, and two helpers strip user-info from text meant
 * for messages.
 */
#include "base/url.h"

#include <algorithm>

#include "base/text.h"

namespace base {
namespace {

enum class mode { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

// A set of bytes, looked up in one step.
struct byteSet {
  bool has[256];
  constexpr explicit byteSet(std::string_view bytes) : has() {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative
    // index.
    for (char c : bytes) has[static_cast<unsigned char>(c)] = true;
  }
};

// Sub-delimiters and the other bytes a host (or zone) keeps as they are.
constexpr byteSet hostKeeps("!$&'()*+,;=:[]<>\"");
// The bytes an already-escaped text may hold whatever the part: sub-delimiters, ':', '@', the
// brackets and '%'.
constexpr byteSet encodedKeeps("!$&'()*+,;=:@[]%");

// Tells whether c must be written as %XX in the given part. Letters, digits and - _ . ~ are kept
// in each mode, and a byte that no rule lets through is escaped, which covers '%', space, controls
// and non-ASCII bytes.
bool shouldEscape(unsigned char c, mode m) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if ((m == mode::host || m == mode::zone) && hostKeeps.has[c]) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (m) {
        case mode::path:
          return c == '?';
        case mode::pathSegment:
          // A segment is one piece between slashes, so a '/' inside it has to be escaped, whereas
          // mode::path takes the whole path and keeps its slashes.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case mode::userPassword:
          // These four would end the name, the password or the whole authority if written bare.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case mode::queryComponent:
          return true;
        case mode::fragment:
          return false;
        // Host and zone get here only with '/', '?' or '@', the others being in hostKeeps; these
        // end in the final return and are escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (m == mode::fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

void appendEscape(std::string& out, std::string_view s, mode m) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, m)) {
      out += ch;
    } else if (c == ' ' && m == mode::queryComponent) {
      // Only a query writes a space as '+'; elsewhere it becomes %20. A literal '+' in a query is
      // escaped to %2B, so the two stay apart.
      out += '+';
    } else {
      out += '%';
      out += upperHexDigits[c >> 4];
      out += upperHexDigits[c & 15];
    }
  }
}

std::string escape(std::string_view s, mode m) {
  std::string out;
  out.reserve(s.size() + 8);
  appendEscape(out, s, m);
  return out;
}

error escapeError(std::string_view s) {
  // Quotes at most three bytes, the length of a full escape; substr shortens this by itself when
  // the text ends earlier, as with "%4".
  return newError("invalid URL escape " + goQuote(s.substr(0, 3)));
}

// Works in two passes: the first checks each escape and, for hosts and zones, the bare characters,
// and the second decodes without checks. The second pass relies on this, as it reads two digits
// after each '%' without looking at the length. The decoded bytes need not be valid UTF-8.
result<std::string> unescape(std::string_view s, mode m) {
  bool hasPercent = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      hasPercent = true;
      if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) {
        return escapeError(s.substr(i));
      }
      // A first digit below 8 means an ASCII byte. In a host such an escape is refused unless it
      // is %25: "%41" fails, while "%C3" passes.
      if (m == mode::host && hexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return escapeError(s.substr(i, 3));
      }
      if (m == mode::zone) {
        const auto v =
            static_cast<unsigned char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
        // A zone may hold an escaped '%', an escaped space, or an escape of a byte that a host
        // could carry bare. So %41 passes and %2F does not.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, mode::host)) {
          return escapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    // Non-ASCII bytes are let through bare in a host or zone, although shouldEscape would have
    // them escaped.
    if ((m == mode::host || m == mode::zone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(static_cast<unsigned char>(c), m)) {
      return newError("invalid character " + goQuote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  const bool plusIsSpace = m == mode::queryComponent;
  // Nothing to decode, so the text is copied in one go. In a query a '+' alone already rules this
  // out.
  if (!hasPercent && (!plusIsSpace || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Joins the two digits: "%2F" gives 2 << 4 | 15 = 47, which is '/'.
      out += static_cast<char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
      i += 3;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
      ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Tells whether s could already be the escaped form of a part: "/a%20b" can, "/a b" cannot. A '%'
// passes whatever follows it, so the callers run unescape afterwards to check the escapes.
bool validEncoded(std::string_view s, mode m) {
  for (char ch : s) {
    if (!encodedKeeps.has[static_cast<unsigned char>(ch)] &&
        shouldEscape(static_cast<unsigned char>(ch), m)) {
      return false;
    }
  }
  return true;
}

// Takes the text after the host with its colon. Empty text and a lone ":" pass, and the number's
// size is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  // Go ranges over runes; any non-ASCII rune is refused, as is every byte not listed.
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      // parseAuthority splits at the last '@', so earlier ones can remain in the user-info.
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the host as one decoded string, brackets and port included.
result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto i = host.rfind(']');
    if (i == std::string_view::npos) return newError("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return newError("invalid port " + goQuote(colonPort) + " after host");
    }
    // The zone has wider escape rules than the address, so the three pieces are decoded apart.
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80" and comes back as
    // "[fe80::1%en0]:80".
    const auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), mode::host);
      if (!h1.ok()) return h1.err();
      auto h2 = unescape(host.substr(zone, i - zone), mode::zone);
      if (!h2.ok()) return h2.err();
      auto h3 = unescape(host.substr(i), mode::host);
      if (!h3.ok()) return h3.err();
      return *h1 + *h2 + *h3;
    }
  } else if (const auto i = host.rfind(':'); i != std::string_view::npos) {
    // Only what follows the last colon has to look like a port; the colon itself is a byte that
    // hosts keep.
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return newError("invalid port " + goQuote(colonPort) + " after host");
    }
  }
  return unescape(host, mode::host);
}

error parseAuthority(std::string_view authority, url& u) {
  // The last '@' divides, so "a@b@h" has the user-info "a@b" and the host "h".
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.err();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return newError("net/url: invalid userinfo");
  // The first colon divides, so in "u:p:q" the password is "p:q". Splitting before decoding keeps
  // an escaped %3A in the name from acting as the divider.
  const auto colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), mode::userPassword);
  if (!name.ok()) return name.err();
  u.user.present = true;
  u.user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pw = unescape(userinfo.substr(colon + 1), mode::userPassword);
    if (!pw.ok()) return pw.err();
    u.user.password = std::move(*pw);
    // Tells "u:@h", with an empty password, from "u@h", with none; toString writes the colon only
    // for the former.
    u.user.passwordSet = true;
  }
  return {};
}

// Fills u step by step and may leave it half filled when it returns an error; parseURL then drops
// it.
error parseWithoutFragment(std::string_view raw, url& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return newError("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest = raw;
  // 0 means that raw begins with ':'. With npos there is no scheme and raw is read as a relative
  // reference.
  if (const std::size_t colon = schemeEnd(raw); colon == 0) {
    return newError("missing protocol scheme");
  } else if (colon != std::string_view::npos) {
    u.scheme = toLowerASCII(raw.substr(0, colon));
    rest = raw.substr(colon + 1);
  }

  // A single '?' at the very end leaves rawQuery empty, so forceQuery records it for toString.
  // "/a?b?" has two and takes the other branch, with the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // "mailto:a@b" ends here with opaque "a@b", neither split further nor unescaped.
      u.opaque = std::string(rest);  // rootless paths of absolute URLs are opaque
      return {};
    }
    // A relative-path reference cannot have a colon in its first segment.
    std::string_view segment = rest.substr(0, rest.find('/'));
    // "1a:b" gets here, as a scheme cannot start with a digit, and is refused. "a/b:c" passes
    // because its colon comes after a slash.
    if (segment.find(':') != std::string_view::npos) {
      return newError("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (error err = parseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && rest.substr(0, 1) == "/") {
    u.omitHost = true;  // "http:/x" stays "http:/x", not "http:///x"
  }

  auto path = unescape(rest, mode::path);
  if (!path.ok()) return path.err();
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" and not to the input, so the raw form is
  // kept. "/a%20b" comes back the same and needs no rawPath.
  if (escape(u.path, mode::path) != rest) u.rawPath = std::string(rest);
  return {};
}

}  // namespace

std::string queryEscape(std::string_view s) { return escape(s, mode::queryComponent); }

void appendQueryEscape(std::string& out, std::string_view s) {
  appendEscape(out, s, mode::queryComponent);
}

// For a single segment: "a b/c" becomes "a%20b%2Fc", where queryEscape gives "a+b%2Fc".
std::string pathEscape(std::string_view s) { return escape(s, mode::pathSegment); }

result<std::string> queryUnescape(std::string_view s) { return unescape(s, mode::queryComponent); }

// Unlike queryUnescape, leaves '+' as it is.
result<std::string> pathUnescape(std::string_view s) { return unescape(s, mode::pathSegment); }

// Appends after the values the name already has; set replaces them all.
void queryValues::add(std::string_view name, std::string_view value) {
  auto it = m_.find(name);
  if (it == m_.end()) it = m_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void queryValues::set(std::string_view name, std::string_view value) {
  auto it = m_.find(name);
  if (it == m_.end()) it = m_.emplace(std::string(name), std::vector<std::string>{}).first;
  // The new string is built before the old values go, so value may point into one of them.
  it->second.assign(1, std::string(value));
}

std::string queryValues::get(std::string_view name) const {
  auto it = m_.find(name);
  // An absent name and an empty first value both give an empty string; has tells them apart.
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& queryValues::values(std::string_view name) const {
  // A missing name needs something to refer to after the call returns, hence one static empty
  // vector shared by all callers.
  static const std::vector<std::string> noValues;
  auto it = m_.find(name);
  return it == m_.end() ? noValues : it->second;
}

bool queryValues::has(std::string_view name) const { return m_.find(name) != m_.end(); }

void queryValues::erase(std::string_view name) {
  auto it = m_.find(name);
  if (it != m_.end()) m_.erase(it);
}

std::string queryValues::encode() const {
  std::string out;
  for (const auto& [name, vals] : m_) {
    const std::string key = queryEscape(name);
    for (const auto& v : vals) {
      // Each pair writes at least '=', so out is empty only before the first one. A name with the
      // values 1 and 2 is written twice, as "a=1&a=2".
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      appendQueryEscape(out, v);
    }
  }
  return out;
}

// A bad pair is skipped and parsing goes on, so the result can hold both values and an error.
// "a=1&b;c&d=%zz&e=2" yields a and e with the semicolon error, which the later bad escape does not
// replace.
parsedQuery parseQuery(std::string_view raw) {
  parsedQuery pq;
  while (!raw.empty()) {
    std::string_view pair = raw;
    if (const auto amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      raw = {};
    }
    if (pair.find(';') != std::string_view::npos) {
      // Go assigns this error unconditionally, replacing an earlier one.
      pq.err = newError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // A pair without '=' is a name with an empty value. The first '=' divides, so "a=b=c" gives a
    // the value "b=c".
    std::string_view k = pair, v;
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = queryUnescape(k);
    if (!key.ok()) {
      if (!pq.err) pq.err = key.err();
      continue;
    }
    auto value = queryUnescape(v);
    if (!value.ok()) {
      if (!pq.err) pq.err = value.err();
      continue;
    }
    pq.values.add(*key, *value);
  }
  return pq;
}

// rawPath is a hint, used only while it still decodes to path. After a caller changes path, the
// stale spelling is passed over and path is escaped afresh.
std::string url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, mode::path)) {
    auto p = unescape(rawPath, mode::path);
    if (p.ok() && *p == path) return rawPath;
  }
  // Escaping would turn the '*' into %2A.
  if (path == "*") return "*";
  return escape(path, mode::path);
}

std::string url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, mode::fragment)) {
    auto f = unescape(rawFragment, mode::fragment);
    if (f.ok() && *f == fragment) return rawFragment;
  }
  return escape(fragment, mode::fragment);
}

// Writes the parts in the order in which they are parsed back. An opaque part takes the place of
// authority and path.
std::string url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // omitHost counts only while there is neither host nor user, so setting one of them later
    // brings the "//" back.
    if ((!scheme.empty() || !host.empty() || user.present) &&
        !(omitHost && host.empty() && !user.present)) {
      if (!host.empty() || !path.empty() || user.present) out += "//";
      if (user.present) {
        appendEscape(out, user.username, mode::userPassword);
        if (user.passwordSet) {
          out += ':';
          appendEscape(out, user.password, mode::userPassword);
        }
        out += '@';
      }
      if (!host.empty()) appendEscape(out, host, mode::host);
    }
    const std::string p = escapedPath();
    // Without the slash a rootless path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // Empty here means that neither scheme nor authority was written, so the path "a:b" comes out
    // as "./a:b".
    if (out.empty()) {
      // A first segment with a colon would read as a scheme: prefix "./".
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

// Returns the index of the ':' that ends a scheme, 0 when raw starts with ':', and npos when there
// is no scheme. The first other character decides: "/x:y" stops at '/' and gives npos.
std::size_t schemeEnd(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' ? i : std::string_view::npos;
  }
  return std::string_view::npos;
}

std::string redactURL(std::string_view u) {
  const std::size_t colon = schemeEnd(u);
  if (colon == 0 || colon == std::string_view::npos || u.substr(colon + 1, 2) != "//") {
    return std::string(u);
  }
  const std::size_t start = colon + 3;
  const std::size_t end = u.find_first_of("/?#", start);
  // When nothing ends the authority, end is npos and substr stops at the end of u. The bound keeps
  // an '@' in the path or query from being taken for the divider.
  const std::size_t at = u.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string out(u.substr(0, start));
  out += u.substr(start + at + 1);
  return out;
}

// Does the same for each "://" found in free text, where a URL may also end at a quote, a bracket
// or white space.
std::string redactUserInfo(std::string_view text) {
  auto endsAuthority = [](char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '\\' || c == '<' ||
           c == '>' || c == '`' || static_cast<unsigned char>(c) <= ' ';
  };
  std::string out;
  // Input before this index has been copied to out or dropped.
  std::size_t copied = 0;
  for (std::size_t pos = text.find("://"); pos != std::string_view::npos;
       pos = text.find("://", pos)) {
    const std::size_t start = pos + 3;
    std::size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, start - copied));
      copied = start + at + 1;
    }
    // Goes on behind this authority, at least three bytes further, so the loop ends.
    pos = end;
  }
  // Dropping anything moves copied past "://" and an '@', so 0 means that nothing was found.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

result<url> parseURL(std::string_view raw) {
  std::string_view main = raw, frag;
  bool hasFrag = false;
  // The fragment goes first, because a '?' or '/' after the '#' belongs to it and must not be read
  // as query or path.
  if (const auto hash = raw.find('#'); hash != std::string_view::npos) {
    main = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    hasFrag = true;
  }
  url u;
  if (error err = parseWithoutFragment(main, u)) {
    // The address is quoted without its user-info: errors end up in logs.
    return newError("parse " + goQuote(redactUserInfo(main)) + ": " + err.text());
  }
  // "x#" and "x" give the same url, so the bare '#' does not come back from toString.
  if (!hasFrag || frag.empty()) return u;
  auto f = unescape(frag, mode::fragment);
  if (!f.ok()) return newError("parse " + goQuote(redactUserInfo(raw)) + ": " + f.err().text());
  u.fragment = std::move(*f);
  if (escape(u.fragment, mode::fragment) != frag) u.rawFragment = std::string(frag);
  return u;
}

}  // namespace base
