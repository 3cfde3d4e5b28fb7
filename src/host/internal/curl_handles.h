// Owners of libcurl's handles, for the outbound HTTP client and its event loop (http_client.h,
// curl_loop.h). Each frees its handle the way libcurl asks; none is shared between threads by
// itself.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace host {

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using easyHandle = std::unique_ptr<CURL, easyDeleter>;

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using headerList = std::unique_ptr<curl_slist, slistDeleter>;

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;

}  // namespace host
