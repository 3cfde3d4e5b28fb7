#include "base/ip.h"

namespace base {
bool isValidIPText(std::string_view) { return false; }
}  // namespace base
