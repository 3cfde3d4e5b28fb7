// Writing to a file descriptor the process holds (stderr, the handshake's copy of stdout).
// Thread-safe as write(2) is.
#pragma once

#include <string_view>

namespace host {

// Writes all of `s`, going on after short writes and interrupted calls. False when a write
// failed (the reader is gone); how much went out before is then unknown.
bool writeAll(int fd, std::string_view s);

}  // namespace host
