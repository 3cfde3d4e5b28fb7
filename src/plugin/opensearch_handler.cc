#include "plugin/opensearch_handler.h"

#include <string>

#include "base/json.h"

namespace plugin {

namespace {

// Go's net/http reason phrases for the codes the current routes answer with.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

void writeJSONError(host::responseWriter& w, int status, std::string_view msg) {
  std::string body;
  base::jsonWriter json(body);
  json.beginObject();
  json.key("message");
  json.string(msg);
  json.key("status");
  json.string(reasonPhrase(status));
  json.endObject();
  body += '\n';

  w.header()["Content-Type"] = {"application/json"};
  w.writeHeader(status);
  w.write(body);
}

}  // namespace plugin
