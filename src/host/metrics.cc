/*
 * Keeps counters and histograms by name and label values and writes them out in the Prometheus
 * text format, together with figures about the process read from /proc. A caller asks the registry
 * for a family and the family for a value, both made on first use, then updates that value through
 * the reference. Rendering goes the other way: the registry holds its own lock while each family
 * walks its series under the series lock, so locks are taken in that order. Each family yields one
 * text block, and the blocks are joined in name order.
 */
#include "host/metrics.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace host {
namespace {

// Upper bounds for a histogram registered with an empty bucket list; 0.3, for one, is counted in
// the bucket bounded by .5.
const std::vector<double> defaultBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

// A sample value as Prometheus' Go client writes it (strconv 'g', shortest).
std::string formatValue(double v) {
  // NaN, infinities and zero are answered first because the code below depends on finding an
  // exponent in the scientific form, which NaN and infinities do not have.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  // The decimal exponent alone picks the notation: 0.005 has exponent -3 and stays "0.005", 250000
  // has 5 and stays plain, while 1234567 has 6 and becomes "1.234567e+06".
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 21 || (exp >= 6)) {
    // Go writes at least two exponent digits: 1e+06, 1.5e-05.
    std::string mant = s.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    std::string digits = std::to_string(a);
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + sign + digits;
  }
  // Only exponents from -4 to 5 get here, so the shortest fixed form takes a small part of the
  // buffer.
  char fixed[400];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

// Backslash and newline escaped, as the text format wants HELP texts; label values
// (`inQuotes`) also escape their double quotes.
std::string escapeText(const std::string& s, bool inQuotes) {
  // Works byte by byte, so the bytes of a multi-byte UTF-8 character pass through unchanged.
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && inQuotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} plus an optional extra pair; "" when there are no labels at all.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      const char* extraName = nullptr, const std::string& extraValue = "") {
  std::string out;
  // Names and values are paired by position and the shorter list ends the loop, so callers must
  // pass values in the order the names were registered: {"event"} with {"created"} gives
  // {event="created"}.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + escapeText(values[i], true) + "\"";
  }
  if (extraName != nullptr) {
    out += out.empty() ? "{" : ",";
    out += std::string(extraName) + "=\"" + escapeText(extraValue, true) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

void header(std::string& out, const std::string& name, const std::string& help, const char* type) {
  out += "# HELP " + name + " " + escapeText(help, false) + "\n";
  out += "# TYPE " + name + " " + type + "\n";
}

// What a family owes the registry: `render` appends its complete block to `out`, or nothing at all
// while it has no series.
class family {
 public:
  virtual ~family() = default;
  virtual void render(std::string& out) const = 0;
};

// The series of one family, keyed by label values. Values never move once made.
template <class V>
class seriesMap {
 public:
  // Looks up under the shared lock first, so threads updating existing series do not block one
  // another. The returned reference stays valid without the lock, since nothing erases a series
  // and the map holds pointers.
  template <class Make>
  V& get(const std::vector<std::string>& labelValues, Make make) {
    {
      absl::ReaderMutexLock l(&mu_);
      auto it = series_.find(labelValues);
      if (it != series_.end()) return *it->second;
    }
    absl::MutexLock l(&mu_);
    auto& slot = series_[labelValues];
    // Another thread may have added the series between the two locks, and replacing it would leave
    // that thread with a dangling reference.
    if (!slot) slot = make();
    return *slot;
  }

  // `fn` runs with the lock held, so it must not call `get` on the same map.
  template <class Fn>
  void each(Fn fn) const {
    absl::ReaderMutexLock l(&mu_);
    for (const auto& [labels, v] : series_) fn(labels, *v);
  }

 private:
  mutable absl::Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<V>> series_ ABSL_GUARDED_BY(mu_);
};

class counterFamilyImpl final : public counterFamily, public family {
 public:
  counterFamilyImpl(std::string name, std::string help, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

  counterValue& with(const std::vector<std::string>& labelValues) override {
    return series_.get(labelValues, [] { return std::make_unique<counterValue>(); });
  }

  void render(std::string& out) const override {
    std::string body;
    series_.each([&](const std::vector<std::string>& labels, const counterValue& v) {
      body += name_ + labelText(labelNames_, labels) + " " + formatValue(v.value()) + "\n";
    });
    // The lines are gathered before the header is written, so a family without series leaves no
    // HELP or TYPE lines behind.
    if (body.empty()) return;
    header(out, name_, help_, "counter");
    out += body;
  }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  seriesMap<counterValue> series_;
};

// One histogram series. `observe` takes no lock: it raises a single bucket count and the sum
// atomically, and the running totals the text format needs are added up only when rendering.
class histogramValueImpl final : public histogramValue {
 public:
  explicit histogramValueImpl(const std::vector<double>& bounds)
      : bounds_(bounds), counts_(bounds.size() + 1) {}

  void observe(double v) override {
    // Finds the first bound not below `v`, which makes bounds inclusive as "le" requires: with the
    // default buckets .01 gives index 1, the .01 bucket, and 20 gives index 11, the one past every
    // bound.
    size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    double cur = sum_.load(std::memory_order_relaxed);
    // A failed exchange loads the present sum into `cur`, so the next try adds `v` to the newer
    // value and no concurrent addition is lost.
    while (!sum_.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
    }
  }

  // Cumulative counts per bound, then the total.
  std::vector<uint64_t> cumulative() const {
    // Per-bucket counts of 1, 2 and 0 become 1, 3 and 3.
    std::vector<uint64_t> out;
    uint64_t total = 0;
    for (const auto& c : counts_) {
      total += c.load(std::memory_order_relaxed);
      out.push_back(total);
    }
    return out;
  }
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  // Refers to the family's vector, which must outlive this value and keep its size and order,
  // because `counts_` is matched to it by index.
  const std::vector<double>& bounds_;
  std::vector<std::atomic<uint64_t>> counts_;  // per bucket; the last is above every bound
  std::atomic<double> sum_{0};
};

class histogramFamilyImpl final : public histogramFamily, public family {
 public:
  histogramFamilyImpl(std::string name, std::string help, std::vector<std::string> labelNames,
                      const std::vector<double>& buckets)
      : name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        bounds_(buckets.empty() ? defaultBuckets : buckets) {
    // `observe` does a binary search and the cumulative counts need rising bounds, so the order is
    // settled here, before any series can exist.
    std::sort(bounds_.begin(), bounds_.end());
  }

  histogramValue& with(const std::vector<std::string>& labelValues) override {
    return series_.get(labelValues,
                       [this] { return std::make_unique<histogramValueImpl>(bounds_); });
  }

  void render(std::string& out) const override {
    std::string body;
    series_.each([&](const std::vector<std::string>& labels, const histogramValueImpl& v) {
      // One snapshot feeds every bucket line, "+Inf" and "_count", so the last two agree even
      // while other threads observe.
      std::vector<uint64_t> cum = v.cumulative();
      for (size_t i = 0; i < bounds_.size(); ++i) {
        body += name_ + "_bucket" + labelText(labelNames_, labels, "le", formatValue(bounds_[i])) +
                " " + std::to_string(cum[i]) + "\n";
      }
      body += name_ + "_bucket" + labelText(labelNames_, labels, "le", "+Inf") + " " +
              std::to_string(cum.back()) + "\n";
      body += name_ + "_sum" + labelText(labelNames_, labels) + " " + formatValue(v.sum()) + "\n";
      body += name_ + "_count" + labelText(labelNames_, labels) + " " + std::to_string(cum.back()) +
              "\n";
    });
    if (body.empty()) return;
    header(out, name_, help_, "histogram");
    out += body;
  }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  std::vector<double> bounds_;
  seriesMap<histogramValueImpl> series_;
};

// Process figures from /proc/self, rendered as the Prometheus process collector names them.
void renderProcess(std::map<std::string, std::string>& blocks) {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or parentheses, so the last
  // ")" is the reliable place to start splitting.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  // Fields after the command name, starting with field 3 (state).
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 22) return;
  // Takes the field numbers of the proc manual, which count from 1; field 3 is `f[0]`, and the
  // size check above covers numbers up to 24.
  auto field = [&](int n) { return std::stod(f[n - 3]); };
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));

  double bootTime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);) {
    if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
  }

  // Stays 0 when the directory cannot be opened.
  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++fds;
    }
    closedir(d);
    --fds;  // the directory's own descriptor
  }

  auto gauge = [&](const std::string& name, const std::string& help, const char* type, double v) {
    std::string b;
    header(b, name, help, type);
    b += name + " " + formatValue(v) + "\n";
    // Assigns rather than appends, so a process figure replaces a registered family of the same
    // name.
    blocks[name] = b;
  };
  // CPU times and the start time are in clock ticks: at 100 ticks a second, 250 user and 50 system
  // ticks give 3 seconds.
  gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
        (field(14) + field(15)) / ticks);
  gauge("process_open_fds", "Number of open file descriptors.", "gauge", fds);
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
        field(24) * pageSize);
  // The start time counts from boot, so the boot time from /proc/stat is added to make it a Unix
  // time.
  gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        "gauge", bootTime + field(22) / ticks);
  gauge("process_threads", "Number of OS threads in the process.", "gauge", field(20));
  gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", field(23));
}

class registryImpl final : public metricsRegistry {
 public:
  counterFamily& counter(const std::string& name, const std::string& help,
                         const std::vector<std::string>& labelNames) override {
    absl::MutexLock l(&mu_);
    auto& slot = counters_[name];
    // The first registration of a name settles its help and labels; a later call gets the same
    // family and its other arguments are ignored.
    if (!slot) slot = std::make_unique<counterFamilyImpl>(name, help, labelNames);
    return *slot;
  }

  histogramFamily& histogram(const std::string& name, const std::string& help,
                             const std::vector<std::string>& labelNames,
                             const std::vector<double>& buckets) override {
    absl::MutexLock l(&mu_);
    auto& slot = histograms_[name];
    if (!slot) slot = std::make_unique<histogramFamilyImpl>(name, help, labelNames, buckets);
    return *slot;
  }

  std::string render() const override {
    // Families in name order, as Prometheus' own registry gathers them.
    std::map<std::string, std::string> blocks;
    {
      absl::MutexLock l(&mu_);
      for (const auto& [name, f] : counters_) f->render(blocks[name]);
      for (const auto& [name, f] : histograms_) f->render(blocks[name]);
    }
    // Done after the lock is released, so reading /proc does not delay threads registering
    // families.
    renderProcess(blocks);
    std::string out;
    for (const auto& [name, b] : blocks) out += b;
    return out;
  }

 private:
  mutable absl::Mutex mu_;
  std::map<std::string, std::unique_ptr<counterFamilyImpl>> counters_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<histogramFamilyImpl>> histograms_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<metricsRegistry> newMetricsRegistry() { return std::make_unique<registryImpl>(); }

metricsRegistry& metrics() {
  // Never destroyed, so destructors and threads still running at process exit can go on counting
  // through references they hold.
  static metricsRegistry* r = newMetricsRegistry().release();  // lives for the whole process
  return *r;
}

}  // namespace host
