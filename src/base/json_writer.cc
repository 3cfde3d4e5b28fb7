/*
 * Appends strings, doubles and 64-bit integers to a caller's string as JSON text. String bytes are
 * classed by a table built at compile time, so plain stretches are copied with one append and the
 * rest is escaped or goes through decodeRune. The integer methods call separate() first and set
 * comma_ last, which puts commas between neighbours.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace base {

namespace {

// 0: copied as is; 1: needs an escape (ASCII); 2: first byte of a multi-byte sequence or invalid.
struct writeTable {
  unsigned char cls[256];
  constexpr writeTable() : cls() {
    for (int c = 0; c < 256; ++c) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        cls[c] = 1;
      } else if (c >= 0x80) {
        cls[c] = 2;
      } else {
        cls[c] = 0;
      }
    }
  }
};
constexpr writeTable writeClasses;

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // [run, p) has been read but not yet written. A branch that writes an escape must append this
  // stretch first and then move run past the input it replaced, or text would be lost or doubled.
  const char* run = p;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    const unsigned char cls = writeClasses.cls[c];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 1) {
      out.append(run, p);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += lowerHexDigits[c >> 4];
          out += lowerHexDigits[c & 0xF];
      }
      run = ++p;
      continue;
    }
    decodedRune d = decodeRune(std::string_view(p, end - p));
    if (d.width == 1) {  // invalid byte
      out.append(run, p);
      out += "\\ufffd";
      run = ++p;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(run, p);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      p += d.width;
      run = p;
      continue;
    }
    p += d.width;
  }
  out.append(run, p);
  out += '"';
}

void appendJSONFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double abs = std::fabs(v);
  // Zero is below 1e-6 too, but is kept out so that it prints as 0 and not 0e+00.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = res.ptr - buf;
  // to_chars pads the exponent to two digits: 1e-07 has n = 5 and becomes 1e-7, while 1e-10 has
  // '1' at n - 2 and stays.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  out.append(buf, n);
}

namespace {

template <class I>
void appendInteger(std::string& out, I v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void jsonWriter::int64(std::int64_t v) {
  separate();
  appendInteger(out_, v);
  comma_ = true;
}

void jsonWriter::uint64(std::uint64_t v) {
  separate();
  appendInteger(out_, v);
  comma_ = true;
}

}  // namespace base
