// A response writer that keeps what a handler writes, like Go's httptest.ResponseRecorder.
#pragma once

#include <string>
#include <string_view>

#include "host/http.h"

namespace testsupport {

class recorder final : public host::responseWriter {
 public:
  host::headerMap& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  void write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
  }

  host::headerMap headers;
  int status = 0;  // 0 until the handler writes anything
  std::string body;
};

}  // namespace testsupport
