// App instances per plugin id, org and tenant, one per settings version.
//
// `get` returns the instance for a call's plugin context, building it with the factory when none
// exists yet or when the settings changed (lastUpdatedMS or grafanaConfig differ from those the
// cached instance was built with). Concurrent calls for one key build once; calls for other keys
// are not held up. A factory error goes back to the caller and is not cached.
//
// A caller holds its instance through the returned handle for the length of its call. When an
// instance is replaced, it is released once the last handle to it is gone, and `dispose` is then
// called on it (on the thread that dropped the last handle). Instances still current when the
// manager goes away are not disposed. Thread-safe.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "host/context.h"
#include "host/plugin.h"

namespace host {

// Keeps an instance alive for one call.
using instanceHandle = std::shared_ptr<instance>;

class instanceManager {
 public:
  explicit instanceManager(instanceFactory factory) : factory_(std::move(factory)) {}
  instanceManager(const instanceManager&) = delete;
  instanceManager& operator=(const instanceManager&) = delete;

  // `tenant` is the call's tenant id ("" when none). Fails with "app instance settings cannot be
  // nil" when the plugin context is absent or carries no app settings, or with the factory's error.
  base::result<instanceHandle> get(const context& ctx, const pluginContext* plugin,
                                   const std::string& tenant);

  // "<pluginId>#<orgId>", prefixed with "<tenant>#" when a tenant is given.
  static std::string key(const pluginContext& plugin, const std::string& tenant);

 private:
  struct entry;
  struct slot {
    absl::Mutex buildMu;  // one build per key at a time
  };

  instanceFactory factory_;
  absl::Mutex mu_;
  // State below is protected by mu_.
  std::map<std::string, std::shared_ptr<entry>> entries_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<slot>> slots_ ABSL_GUARDED_BY(mu_);
};

}  // namespace host
