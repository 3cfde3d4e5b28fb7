/*
 * Formats connection addresses as text that also serves as a lookup key: idleConnections compares
 * connectionTuple's result with a tuple it joins from libcurl's strings, so both endpointText
 * overloads must spell an address alike.
 */
#include "host/internal/endpoint_text.h"

#include <absl/strings/str_cat.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace host {

std::string endpointText(const char* ip, long port) {
  // Only IPv6 text contains a colon, so "::1" with port 3000 becomes "[::1]:3000".
  if (std::strchr(ip, ':') != nullptr) return absl::StrCat("[", ip, "]:", port);
  return absl::StrCat(ip, ":", port);
}

std::string endpointText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    // The port is stored in network byte order.
    return absl::StrCat(buf, ":", ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return absl::StrCat("[", buf, "]:", ntohs(in6->sin6_port));
  }
  return "";
}

std::string connectionTuple(curl_socket_t s) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    // noteIdle retires a connection whose tuple comes back empty.
    return "";
  }
  return absl::StrCat(endpointText(reinterpret_cast<sockaddr*>(&local)), " ",
                      endpointText(reinterpret_cast<sockaddr*>(&peer)));
}

}  // namespace host
