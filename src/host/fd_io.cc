/*
 * Repeats write(2) on the unsent tail until none is left.
 */
#include "host/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace host {

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A signal came before any byte was written, so `s` is unchanged.
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace host
