// Process-wide metrics in Prometheus text exposition format, for CollectMetrics.
//
// Counters and histograms are registered once (by name) and looked up by label values; the
// registry renders every family, plus the process metrics (CPU seconds, resident memory, open
// fds, threads, start time), in the text format. Thread-safe; recording a sample takes a short
// lock only on first use of a label set.
//
//   static auto& calls = host::metrics().counter("lumeno_upstream_requests_total",
//                                                "Upstream requests.", {"upstream", "status"});
//   calls.with({"grafana", "200"}).inc();
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace host {

class counterValue {
 public:
  void inc(double v = 1) {
    double cur = value_.load(std::memory_order_relaxed);
    while (!value_.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
    }
  }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class histogramValue {
 public:
  virtual ~histogramValue() = default;
  virtual void observe(double v) = 0;
};

class counterFamily {
 public:
  virtual ~counterFamily() = default;
  // REQUIRES: labelValues.size() equals the family's label names.
  virtual counterValue& with(const std::vector<std::string>& labelValues) = 0;
};

class histogramFamily {
 public:
  virtual ~histogramFamily() = default;
  virtual histogramValue& with(const std::vector<std::string>& labelValues) = 0;
};

class metricsRegistry {
 public:
  virtual ~metricsRegistry() = default;
  // Registering an existing name returns the existing family.
  virtual counterFamily& counter(const std::string& name, const std::string& help,
                                 const std::vector<std::string>& labelNames) = 0;
  // Buckets in seconds, ascending; empty means the Prometheus defaults.
  virtual histogramFamily& histogram(const std::string& name, const std::string& help,
                                     const std::vector<std::string>& labelNames,
                                     const std::vector<double>& buckets = {}) = 0;
  // Every family and the process metrics, in text exposition format.
  virtual std::string render() const = 0;
};

// The process registry.
metricsRegistry& metrics();

// A registry of its own (for tests); it renders the process metrics too.
std::unique_ptr<metricsRegistry> newMetricsRegistry();

// The series of a two-label family for the label values `a` and `b`, remembered by the calling
// thread: where every call records a sample, this spares it building the labels and taking the
// family's lock. A thread remembers a few dozen series and looks the others up again.
// REQUIRES: the family lives until the process ends (the process registry's families do).
//
//   static auto& calls = host::metrics().counter(..., {"route", "status"});
//   host::rememberedSeries(calls, route, "200").inc();
template <class Family>
auto& rememberedSeries(Family& family, std::string_view a, std::string_view b) {
  using value = std::remove_reference_t<decltype(family.with({}))>;
  struct slot {
    const Family* family = nullptr;
    std::string a;
    std::string b;
    value* series = nullptr;
  };
  thread_local std::array<slot, 64> memo;
  size_t h = std::hash<std::string_view>{}(a)*31 + std::hash<std::string_view>{}(b) +
             reinterpret_cast<uintptr_t>(&family);
  slot& s = memo[h % memo.size()];
  if (s.family != &family || s.a != a || s.b != b) {
    s.series = &family.with({std::string(a), std::string(b)});
    s.family = &family;
    s.a = a;
    s.b = b;
  }
  return *s.series;
}

}  // namespace host
