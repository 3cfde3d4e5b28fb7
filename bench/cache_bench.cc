// Cost of the cache hit paths, which every search pays once per cache it touches.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plugin/label_cache.h"

namespace {

using list = std::vector<std::string>;

host::task<base::result<list>> loadList(const host::context&) { co_return list(1000, "value"); }

// One element keeps the load cheap, so little of the churn time goes into building the value.
host::task<base::result<list>> loadSmall(const host::context&) { co_return list{"v"}; }

void BM_ttlCacheHit(benchmark::State& state) {
  // Static, so that all threads and repeated runs share one cache; only the first get, or one
  // after the hour is up, has to load.
  static plugin::ttlCache<list>* cache =
      new plugin::ttlCache<list>("bench_ttl", std::chrono::hours(1));
  for (auto _ : state) {
    auto r = host::syncWait(cache->get(host::context(), loadList));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ttlCacheHit)->Threads(1)->Threads(2)->Threads(8);

void BM_perUserCacheHit(benchmark::State& state) {
  static auto* cache = new plugin::perUserCache<list>("bench_lru", 10, std::chrono::hours(1));
  std::vector<std::string> keys;
  // Ten keys just fill the ten places, so once loaded none pushes another out.
  for (int i = 0; i < 10; ++i) keys.push_back("user" + std::to_string(i));
  // Threads start on different keys: thread 3 begins with "user3".
  size_t i = state.thread_index();
  for (auto _ : state) {
    auto r = host::syncWait(cache->get(host::context(), keys[i++ % keys.size()], loadList));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_perUserCacheHit)->Threads(1)->Threads(2)->Threads(8);

// Eleven users rotating through ten places: every get evicts and loads.
void BM_perUserCacheChurn(benchmark::State& state) {
  // Local, so each run starts empty and its first ten gets only fill the places. Then "user10"
  // pushes out "user0", the longest unused, which is the very key asked for next.
  plugin::perUserCache<list> cache("bench_lru_churn", 10, std::chrono::hours(1));
  std::vector<std::string> keys;
  for (int i = 0; i < 11; ++i) keys.push_back("user" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    auto r = host::syncWait(cache.get(host::context(), keys[i++ % keys.size()], loadSmall));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_perUserCacheChurn);

}  // namespace

BENCHMARK_MAIN();
