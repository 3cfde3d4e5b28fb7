#include "base/json_string.h"

#include "base/text.h"

namespace base {
namespace {

using outcome = jsonStringScan::outcome;

constexpr const char* inEscape = "in string escape code";
constexpr const char* inHexEscape = "in \\u hexadecimal character escape";

// The character a one-letter escape stands for; 0 for 'u' and for a letter that is no escape.
char escapedChar(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The four hex digits of a \u escape at p into v; a failure says where and why it stopped.
bool hex4(const char* p, const char* end, int& v, jsonStringScan& failure) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p + i >= end) {
      failure = {outcome::eof, p + i, inHexEscape};
      return false;
    }
    int h = hexDigitValue(p[i]);
    if (h < 0) {
      failure = {outcome::syntax, p + i, inHexEscape};
      return false;
    }
    v = v * 16 + h;
  }
  return true;
}

// Appends the rune of a \u escape whose digits gave `v`; p is just past them. A high surrogate
// followed by an escaped low surrogate is one rune (both escapes are taken); any other surrogate
// is U+FFFD, and what follows is read on its own. Returns where the literal goes on.
const char* appendEscapedRune(int v, const char* p, const char* end, std::string& out) {
  if (v < 0xD800 || v >= 0xE000) {
    appendRune(out, static_cast<char32_t>(v));
    return p;
  }
  int low = -1;
  if (v < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    int w = 0;
    bool ok = true;
    for (int i = 2; i < 6; ++i) {
      int h = hexDigitValue(p[i]);
      if (h < 0) ok = false;
      w = w * 16 + (h < 0 ? 0 : h);
    }
    if (ok && w >= 0xDC00 && w < 0xE000) low = w;
  }
  if (low < 0) {
    appendRune(out, replacementChar);
    return p;
  }
  appendRune(out, 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
  return p + 6;
}

// One escape; p is at the byte after the backslash and moves past the escape. False, with
// `failure` set, when the escape is not one.
bool escape(const char*& p, const char* end, std::string* out, jsonStringScan& failure) {
  if (p >= end) {
    failure = {outcome::eof, p, inEscape};
    return false;
  }
  if (char mapped = escapedChar(*p)) {
    if (out) *out += mapped;
    ++p;
    return true;
  }
  if (*p != 'u') {
    failure = {outcome::syntax, p, inEscape};
    return false;
  }
  ++p;
  int v = 0;
  if (!hex4(p, end, v, failure)) return false;
  p += 4;
  if (out) p = appendEscapedRune(v, p, end, *out);
  return true;
}

}  // namespace

jsonStringScan scanJSONString(const char* p, const char* end, std::string* out) {
  ++p;                  // the opening quote
  const char* run = p;  // the start of the bytes not appended yet
  for (;;) {
    p = skipPlainStringBytes(p, end);
    if (p >= end) return {outcome::eof, p, nullptr};
    switch (jsonStringClass.cls[static_cast<unsigned char>(*p)]) {
      case 1:  // the closing quote
        if (out) out->append(run, p);
        return {outcome::closed, p + 1, nullptr};
      case 3:
        return {outcome::syntax, p, "in string literal"};
      case 4: {
        if (out == nullptr) {
          ++p;
          break;
        }
        decodedRune d = decodeRune(std::string_view(p, end - p));
        if (d.width == 1) {
          out->append(run, p);
          appendRune(*out, replacementChar);
          run = ++p;
        } else {
          p += d.width;
        }
        break;
      }
      case 2: {
        if (out) out->append(run, p);
        ++p;
        jsonStringScan failure;
        if (!escape(p, end, out, failure)) return failure;
        run = p;
        break;
      }
    }
  }
}

}  // namespace base
