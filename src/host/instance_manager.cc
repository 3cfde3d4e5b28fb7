/*
 * Caches one built instance per key and swaps it for a new one when a call brings different
 * settings. `get` looks in the map under `mu_`; on a miss it takes the key's own `buildMu`, looks
 * again, and only then runs the factory. Handles share ownership of the entry's owner, so a
 * replaced instance stays usable until its last handle goes, and the owner's destructor then
 * disposes it.
 */
#include "host/instance_manager.h"

#include <atomic>
#include <utility>

#include "host/log.h"
#include "host/metrics.h"

namespace host {

namespace {

counterValue& instanceEvents(const char* event) {
  static counterFamily& f = metrics().counter("lumeno_app_instances_total",
                                              "App instances created and disposed.", {"event"});
  return f.with({event});
}

}  // namespace

// One built instance and the settings version it was built for.
struct instanceManager::entry {
  // Owns the instance; disposes it when destroyed after being replaced.
  struct owner {
    std::unique_ptr<instance> inst;
    std::atomic<bool> replaced{false};
    ~owner() {
      if (replaced.load() && inst) {
        inst->dispose();
        instanceEvents("disposed").inc();
      }
    }
  };

  std::shared_ptr<owner> own;
  int64_t lastUpdatedMS = 0;
  std::map<std::string, std::string> grafanaConfig;

  bool current(const pluginContext& pc) const {
    return pc.appSettings->lastUpdatedMS == lastUpdatedMS && pc.grafanaConfig == grafanaConfig;
  }
  // Points at the instance but counts references on the owner, so the owner's destructor waits for
  // the last handle even after the entry has left the map.
  instanceHandle handle() const { return instanceHandle(own, own->inst.get()); }
};

std::string instanceManager::key(const pluginContext& plugin, const std::string& tenant) {
  std::string k = plugin.pluginID + "#" + std::to_string(plugin.orgID);
  if (!tenant.empty()) k = tenant + "#" + k;
  return k;
}

base::result<instanceHandle> instanceManager::get(const context& ctx, const pluginContext* plugin,
                                                  const std::string& tenant) {
  if (plugin == nullptr || !plugin->appSettings) {
    return base::newError("app instance settings cannot be nil");
  }
  const std::string k = key(*plugin, tenant);

  std::shared_ptr<slot> s;
  {
    absl::MutexLock l(&mu_);
    auto it = entries_.find(k);
    if (it != entries_.end() && it->second->current(*plugin)) return it->second->handle();
    auto& sp = slots_[k];
    if (!sp) sp = std::make_shared<slot>();
    s = sp;
  }

  // Taken with `mu_` released, so a slow factory holds up only this key.
  absl::MutexLock build(&s->buildMu);
  {
    // A call that waited on `buildMu` may find its version already built by the call before it;
    // without this second look it would build a duplicate.
    absl::MutexLock l(&mu_);
    auto it = entries_.find(k);
    if (it != entries_.end() && it->second->current(*plugin)) return it->second->handle();
  }

  base::result<std::unique_ptr<instance>> made = factory_(ctx, *plugin->appSettings);
  if (!made.ok()) return made.err();
  if (!*made) return base::newError("instance factory returned no instance");

  instanceEvents("created").inc();
  logger().debug("app instance created", {{"key", k}});
  auto e = std::make_shared<entry>();
  e->own = std::make_shared<entry::owner>();
  e->own->inst = std::move(made).value();
  e->lastUpdatedMS = plugin->appSettings->lastUpdatedMS;
  e->grafanaConfig = plugin->grafanaConfig;
  instanceHandle h = e->handle();

  std::shared_ptr<entry> old;
  {
    absl::MutexLock l(&mu_);
    old = std::exchange(entries_[k], e);
  }
  // Set while `old` still holds a reference, so the owner cannot be destroyed before the flag is
  // in place.
  if (old) old->own->replaced.store(true);
  // `old` is dropped here, outside the lock: dispose may run now if no call still holds it.
  return h;
}

}  // namespace host
