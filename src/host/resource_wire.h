// The bytes of a CallResourceResponse message, written by hand.
//
// A resource answer goes out as one protobuf message per part: the status and headers (first
// part only), then the body. Building a protobuf message for the head only to serialize it costs
// more than the rest of a cheap call, so the head is written straight into its bytes; the body
// field's tag and length follow, and the body itself travels as its own slice (plugin_server.cc).
// The bytes parse to the same message protobuf's own serializer would write: map entries come in
// the header map's order, each with its key and value written out.
//
//   std::string head;
//   host::appendResponseHead(head, 200, {{"Content-Type", {"application/json"}}});
//   host::appendBodyPrefix(head, body.size());
//   head += body;  // a whole CallResourceResponse
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/http.h"

namespace host {

// Appends the `code` and `headers` fields (field 1, and one field 2 entry per header); a zero
// code is left out, as proto3 leaves out default values.
void appendResponseHead(std::string& out, int32_t code, const headerMap& headers);

// Appends the tag and length of a `body` field (field 3) of `bodyBytes` bytes.
void appendBodyPrefix(std::string& out, size_t bodyBytes);

}  // namespace host
