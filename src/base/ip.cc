#include "base/ip.h"

#include <arpa/inet.h>

#include <cstddef>

#include "base/text.h"

namespace base {

bool isValidIPText(std::string_view s) {
  // inet_pton reads a NUL-terminated text of at most INET6_ADDRSTRLEN - 1 bytes and agrees with
  // Go's net.ParseIP (1.19, which the answers follow) but on one point: Go reads an IPv6 group of
  // more than four hex digits when its value fits ("00001::" is "1::"), inet_pton refuses it. So
  // such a group loses its surplus leading zeros first; a run of digits that touches a '.' is
  // (part of) an IPv4 address and is left alone, as is any text without a ':'. A text that is
  // still too long, or holds a NUL, is no address.
  char text[INET6_ADDRSTRLEN];
  std::size_t n = 0;
  const bool ipv6 = s.find(':') != std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t end = i;
    while (end < s.size() && hexDigitValue(s[end]) >= 0) ++end;
    std::string_view run = s.substr(i, end - i);
    if (run.empty()) {
      if (s[i] == '\0') return false;
      run = s.substr(i, 1);
      ++end;
    } else if (ipv6 && (i == 0 || s[i - 1] != '.') && (end == s.size() || s[end] != '.')) {
      while (run.size() > 4 && run.front() == '0') run.remove_prefix(1);
    }
    if (run.size() >= sizeof text - n) return false;
    for (char c : run) text[n++] = c;
    i = end;
  }
  text[n] = '\0';
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
}

}  // namespace base
