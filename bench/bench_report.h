// The figures of one benchmark run kept for a report after it, and the goals set against them:
// a goal is a ratio of ours to a peer measured in the same run, written beside its benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qrl::bench {

// Keeps, for every benchmark, the best time per iteration of its runs and its counters.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      auto it = results_.find(key);
      if (it == results_.end() || ns < it->second.ns) {
        Result r{ns, {}};
        for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
        results_[key] = std::move(r);
      }
    }
  }

  std::optional<double> ns(const std::string& key) const {
    auto it = results_.find(key);
    if (it == results_.end()) return std::nullopt;
    return it->second.ns;
  }
  std::optional<double> counter(const std::string& key, const std::string& name) const {
    auto it = results_.find(key);
    if (it == results_.end()) return std::nullopt;
    auto c = it->second.counters.find(name);
    if (c == it->second.counters.end()) return std::nullopt;
    return c->second;
  }

 private:
  struct Result {
    double ns;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Result> results_;
};

// num / den, against a goal when there is one (goal > 0); n/a when a side did not run.
inline void print_ratio(const char* label, std::optional<double> num, std::optional<double> den,
                 const char* goal_text, double goal, bool at_most) {
  if (!num || !den || *den <= 0) {
    std::printf("  %-60s %8s\n", label, "n/a");
    return;
  }
  const double r = *num / *den;
  if (goal <= 0) {
    std::printf("  %-60s %8.2fx\n", label, r);
    return;
  }
  const bool met = at_most ? r <= goal : r >= goal;
  std::printf("  %-60s %8.2fx   goal %-8s %s\n", label, r, goal_text, met ? "met" : "MISSED");
}

// A time ratio of ours to a peer, at most `goal`. With `peer` null, `ours` names a pair run in
// alternating blocks (its a_ns and b_ns counters); otherwise both name separate benchmarks, the
// multi-process ones (procs_*) by their ns/msg counter.
struct Goal {
  const char* label;
  const char* ours;
  const char* peer;
  const char* goal_text;
  double goal;
  bool needs_redis = false;  // skipped, not missed, where Redis could not run
};

inline void print_goals(const SummaryReporter& s, const std::vector<Goal>& goals) {
  auto us = [](std::optional<double> v) { return v ? *v / 1000.0 : -1.0; };
  auto value = [&s](const std::string& k) {
    return k.rfind("procs_", 0) == 0 ? s.counter(k, "ns/msg") : s.ns(k);
  };
  for (const Goal& g : goals) {
    std::optional<double> a, b;
    if (g.peer == nullptr) {
      a = s.counter(g.ours, "a_ns");
      b = s.counter(g.ours, "b_ns");
    } else {
      a = value(g.ours);
      b = value(g.peer);
    }
    char label[160];
    std::snprintf(label, sizeof label, "%s (%.3f / %.3f us)", g.label, us(a), us(b));
    if (!b && g.needs_redis) {
      std::printf("  %-90s %8s\n", label, "skipped (no redis-server or hiredis)");
      continue;
    }
    if (!a || !b || *b <= 0) {
      std::printf("  %-90s %8s\n", label, "n/a");
      continue;
    }
    const double r = *a / *b;
    std::printf("  %-90s %8.2fx   goal %-8s %s\n", label, r, g.goal_text, r <= g.goal ? "met" : "MISSED");
  }
}

// Reads the benchmark flags, registers the benchmarks, runs them and then prints the report from
// their figures; false on a flag it does not know.
template <class Register, class Report>
bool run_and_report(int& argc, char** argv, Register register_benchmarks, Report report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  register_benchmarks();
  SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  report(reporter);
  return true;
}

}  // namespace qrl::bench
