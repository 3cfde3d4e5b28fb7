#include "base/ip.h"

#include "base/text.h"

namespace base {
namespace {

constexpr int kBig = 0xFFFFFF;

// Decimal number at the start of s: value, digits used; false when no digit or too big.
bool dtoi(std::string_view s, int& n, std::size_t& used) {
  n = 0;
  used = 0;
  while (used < s.size() && s[used] >= '0' && s[used] <= '9') {
    n = n * 10 + (s[used] - '0');
    if (n >= kBig) return false;
    ++used;
  }
  return used > 0;
}

bool xtoi(std::string_view s, int& n, std::size_t& used) {
  n = 0;
  used = 0;
  while (used < s.size() && hexDigitValue(s[used]) >= 0) {
    n = n * 16 + hexDigitValue(s[used]);
    if (n >= kBig) return false;
    ++used;
  }
  return used > 0;
}

bool validIPv4(std::string_view s) {
  for (int i = 0; i < 4; ++i) {
    if (s.empty()) return false;
    if (i > 0) {
      if (s[0] != '.') return false;
      s.remove_prefix(1);
    }
    int n;
    std::size_t c;
    if (!dtoi(s, n, c) || n > 0xFF) return false;
    if (c > 1 && s[0] == '0') return false;  // leading zeros
    s.remove_prefix(c);
  }
  return s.empty();
}

bool validIPv6(std::string_view s) {
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    int n;
    std::size_t c;
    if (!xtoi(s, n, c) || n > 0xFFFF) return false;
    if (c < s.size() && s[c] == '.') {
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!validIPv4(s)) return false;
      i += 4;
      s = {};
      break;
    }
    i += 2;
    s.remove_prefix(c);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) return ellipsis >= 0;
  return ellipsis < 0;  // "::" must stand for at least one zero group
}

}  // namespace

bool isValidIPText(std::string_view s) {
  for (char c : s) {
    if (c == '.') return validIPv4(s);
    if (c == ':') return validIPv6(s);
  }
  return false;
}

}  // namespace base
