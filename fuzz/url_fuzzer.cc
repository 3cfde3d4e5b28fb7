// URL references, form queries and escaping (base/url). Checks the properties Go's net/url
// has: a parsed reference written back parses again (but for two cases Go has too) and is then
// stable; escaping round-trips through unescaping; a decoded query encoded again decodes to the
// same values without error; taking user-info out of a text leaves none to take.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_support.h"

namespace {

void checkReference(std::string_view raw) {
  base::result<base::url> u = base::parseURL(raw);
  if (!u.ok()) {
    fuzz::check(u.err().text().starts_with("parse "), "parse errors name the reference");
    return;
  }
  const std::string once = u->toString();
  base::result<base::url> again = base::parseURL(once);
  if (!again.ok()) {
    // Two cases Go's net/url has too: a path that begins with "//" is written as it is when
    // there is no authority ("/%2F:x" gives "//:x", "https:/%2F:x" gives "https://:x"), which
    // then reads as one; and the bytes of an IPv6 zone ("[fe80::1%25\xff]") are written escaped,
    // which a zone may not be.
    const std::string_view afterScheme =
        std::string_view(once).substr(u->scheme.empty() ? 0 : u->scheme.size() + 1);
    const bool pathLooksLikeAuthority =
        u->host.empty() && !u->user.present && afterScheme.starts_with("//");
    const bool zone = u->host.find('%') != std::string::npos;
    if (!pathLooksLikeAuthority && !zone) {
      fuzz::fail("a written reference does not parse: " + again.err().text(), once);
    }
    return;
  }
  const std::string twice = again->toString();
  base::result<base::url> third = base::parseURL(twice);
  if (!third.ok()) fuzz::fail("a written reference does not parse: " + third.err().text(), twice);
  fuzz::checkEqual(third->toString(), twice, "writing a parsed reference is not stable");
}

void checkEscaping(std::string_view s) {
  auto q = base::queryUnescape(base::queryEscape(s));
  fuzz::check(q.ok(), "queryEscape gives a bad escape");
  fuzz::checkEqual(*q, s, "queryUnescape(queryEscape(s)) != s");
  auto p = base::pathUnescape(base::pathEscape(s));
  fuzz::check(p.ok(), "pathEscape gives a bad escape");
  fuzz::checkEqual(*p, s, "pathUnescape(pathEscape(s)) != s");
}

void checkQuery(std::string_view raw) {
  base::parsedQuery parsed = base::parseQuery(raw);
  const std::string encoded = parsed.values.encode();
  base::parsedQuery again = base::parseQuery(encoded);
  if (again.err) fuzz::fail("an encoded query does not parse: " + again.err.text(), encoded);
  fuzz::check(again.values.entries() == parsed.values.entries(),
              "an encoded query decodes to other values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkReference(in);
  checkEscaping(in);
  checkQuery(in);
  const std::string redacted = base::redactUserInfo(in);
  fuzz::checkEqual(base::redactUserInfo(redacted), redacted, "user-info left after redaction");
  return 0;
}
