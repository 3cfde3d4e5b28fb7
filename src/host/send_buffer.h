// Larger kernel send buffers for the connections the plugin's gRPC server accepts.
//
// Grafana multiplexes every call to the plugin over one unix-socket connection, and search
// answers run to hundreds of kilobytes. With the kernel's default send buffer (208 KiB on most
// hosts) a few concurrent answers fill it: each write then stops short, gRPC waits for the socket
// to drain, and it hands that wait to threads of its own (its "backup poller" on its executor,
// which grows and never shrinks). A larger buffer lets most writes go out whole.
//
//   grpc::ServerBuilder builder;
//   builder.SetOption(host::sendBufferOption(host::serverSendBufferBytes));
//
// The kernel caps the request at net.core.wmem_max and doubles it for its own bookkeeping, so a
// host with the default limits grants about twice its default buffer. A request it refuses leaves
// the connection with the default buffer; it never refuses the connection. TCP connections are
// left alone, since a fixed buffer would switch off the kernel's own sizing of theirs.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>

namespace host {

// What the server asks for on each connection: room for two 512 KiB parts of a large answer.
inline constexpr int serverSendBufferBytes = 1 << 20;

// A server option that asks the kernel for a send buffer of `bytes` on every unix-socket
// connection the server accepts.
std::unique_ptr<grpc::ServerBuilderOption> sendBufferOption(int bytes);

// The send buffer the kernel granted the socket `fd` (SO_SNDBUF), or -1 when it cannot be read.
int sendBufferOf(int fd);

}  // namespace host
