#include "host/send_buffer.h"

#include <errno.h>
#include <grpc/support/sync.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/version_info.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/log.h"

namespace host {
namespace {

// gRPC's public headers name its socket mutator only as an incomplete type; its server applies one
// to every socket it accepts when the channel arguments carry it. The records below have the
// layout of gRPC's own (socket_mutator.h in its core), unchanged through the 1.x line this project
// builds with: check them there when moving to another gRPC version.
static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51,
              "check the socket mutator's layout against this gRPC version");

enum class fdUsage : int { clientConnection, serverListener, serverConnection };

struct mutateSocketInfo {
  int fd;
  fdUsage usage;
};

struct mutatorVtable {
  bool (*mutateFD)(int fd, grpc_socket_mutator* m);  // older entry, used when the next is unset
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* m);
  bool (*mutateFD2)(const mutateSocketInfo* info, grpc_socket_mutator* m);
};

// Starts with gRPC's record (vtable, refcount): the pointer gRPC holds is this record's.
struct sendBufferMutator {
  const mutatorVtable* vtable;
  gpr_refcount refcount;
  int bytes;
};

sendBufferMutator* self(grpc_socket_mutator* m) { return reinterpret_cast<sendBufferMutator*>(m); }

bool isUnixSocket(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         addr.ss_family == AF_UNIX;
}

// Never refuses a socket: one left with the default buffer still works.
bool mutate(const mutateSocketInfo* info, grpc_socket_mutator* m) {
  if (info->usage != fdUsage::serverConnection || !isUnixSocket(info->fd)) return true;
  int bytes = self(m)->bytes;
  if (setsockopt(info->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    logger().warn("could not enlarge a connection's send buffer",
                  {{"bytes", bytes}, {"error", std::string(std::strerror(errno))}});
    return true;
  }
  logger().debug("connection accepted", {{"sendBufferBytes", sendBufferOf(info->fd)}});
  return true;
}

bool mutateOld(int, grpc_socket_mutator*) { return true; }

int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  int x = self(a)->bytes;
  int y = self(b)->bytes;
  return x < y ? -1 : (x > y ? 1 : 0);
}

void destroy(grpc_socket_mutator* m) { delete self(m); }

constexpr mutatorVtable sendBufferVtable{mutateOld, compare, destroy, mutate};

class sendBufferServerOption final : public grpc::ServerBuilderOption {
 public:
  explicit sendBufferServerOption(int bytes) : bytes_(bytes) {}

  void UpdateArguments(grpc::ChannelArguments* args) override {
    auto* m = new sendBufferMutator{&sendBufferVtable, {}, bytes_};
    gpr_ref_init(&m->refcount, 1);
    // The arguments own this first reference.
    args->SetSocketMutator(reinterpret_cast<grpc_socket_mutator*>(m));
  }
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>*) override {}

 private:
  int bytes_;
};

}  // namespace

std::unique_ptr<grpc::ServerBuilderOption> sendBufferOption(int bytes) {
  return std::make_unique<sendBufferServerOption>(bytes);
}

int sendBufferOf(int fd) {
  int bytes = 0;
  socklen_t len = sizeof bytes;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &len) != 0) return -1;
  return bytes;
}

}  // namespace host
