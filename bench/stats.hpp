// What every benchmark reports about a set of timings: mean, median, 99th percentile and
// throughput over the time the samples were taken in.
#pragma once

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

namespace zx::bench {

struct Stats {
  double mean = 0, p50 = 0, p99 = 0, per_second = 0;
};

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// `samples` in ms; `span_ms` the time they were taken in (0: one after the other, so the
// sum of the samples).
inline Stats summarise(std::vector<double> samples, double span_ms = 0) {
  Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const double total = std::accumulate(samples.begin(), samples.end(), 0.0);
  if (span_ms <= 0) span_ms = total;
  s.mean = total / samples.size();
  s.p50 = samples[samples.size() / 2];
  s.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  s.per_second = samples.size() / (span_ms / 1000.0);
  return s;
}

}  // namespace zx::bench
