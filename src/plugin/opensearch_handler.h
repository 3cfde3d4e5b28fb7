// The open-search route of the current interface, and the JSON error answer that all current
// routes share.
#pragma once

#include <string_view>

#include "host/http.h"

namespace plugin {

// Sets "Content-Type: application/json", writes `status`, then
// {"message":<msg>,"status":<reason phrase>} and a newline, encoded like Go's encoding/json
// (<, > and & escaped). Reason phrases follow Go's net/http (413 is "Request Entity Too Large").
void writeJSONError(host::responseWriter& w, int status, std::string_view msg);

}  // namespace plugin
