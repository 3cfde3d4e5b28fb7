// How the outbound HTTP client's event loop writes the addresses of connections: "ip:port", with
// an IPv6 address in brackets ("[::1]:3000"), as Go prints them. Stateless.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <string>

namespace host {

// The text of an address and port as libcurl reports them (CURLINFO_PRIMARY_IP and the like).
std::string endpointText(const char* ip, long port);

// The text of a socket address; empty for a family other than IPv4 and IPv6.
std::string endpointText(const sockaddr* sa);

// A connected socket's two ends, "local peer"; empty when either cannot be read.
std::string connectionTuple(curl_socket_t s);

}  // namespace host
