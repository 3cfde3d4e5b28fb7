// The engine behind gRPC's deferred work: two threads for its tasks and timers, in place of the
// pool gRPC would start with one thread per CPU of the machine.
//
// gRPC moves bytes through its own pollers (the I/O layer the plugin server's completion queues
// drive). Beside them it keeps an "event engine" for work it defers: a stream's clean-up, a call
// filter's wake-up, a client's reconnect timer. Its own engine starts one thread per CPU the
// machine has, whatever the affinity mask or container allows, before the first call: 15 idle
// threads on a 15-CPU host, for work that comes a few times a second. This engine runs the same
// work on two threads and makes no connections or listeners of its own (gRPC makes those through
// its pollers; asked here, they fail with UNIMPLEMENTED).
//
//   base::error err = host::useOwnGrpcEngine();  // before the first gRPC server or channel
//
// Thread-safe. The threads start on the first call and live as long as the process: gRPC may
// drop and recreate its engine handle at any time, and every handle shares them.
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <memory>

#include "base/error.h"

namespace host {

// Makes gRPC use this engine from now on (engines gRPC already holds keep running). Idempotent.
// Fails only when the threads cannot be started; gRPC then keeps its own engine.
base::error useOwnGrpcEngine();

// A new handle on the shared threads, as gRPC's factory would return one. For tests; starts the
// threads when needed and returns nullptr when they cannot be started.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> newGrpcEngine();

}  // namespace host
