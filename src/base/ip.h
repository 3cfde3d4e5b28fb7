// Textual IP address recognition with the acceptance rules of Go's net.ParseIP.
//
// IPv4: exactly four dotted decimal parts 0-255, no leading zeros ("010.0.0.1" is refused), no
// other forms (hex, octal, shortened). IPv6: hexadecimal groups with at most one "::", optionally
// ending in an IPv4 part. No zone ("%eth0"), prefix ("/24"), port or brackets; no surrounding
// white space. inet_pton decides, after a small adjustment where Go differs from it. Pure and
// thread-safe.
#pragma once

#include <string_view>

namespace base {

// True when `s` is an IPv4 or IPv6 address in the forms above.
bool isValidIPText(std::string_view s);

}  // namespace base
