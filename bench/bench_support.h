#pragma once
// What every benchmark program shares: a console without colour codes (they would sit in front of
// the first name=value line and break grepping for it), a reporter that keeps each run's figures by
// benchmark name for the name=value lines printed after the runs, and the helpers of rounds that
// measure ours and a peer side by side.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/vad_model.h"

inline void initialize_benchmarks(int* argc, char** argv) {
  setenv("BENCHMARK_COLOR", "false", 0);  // an explicit --benchmark_color still wins
  benchmark::Initialize(argc, argv);
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      real_time[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) items_per_second[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> real_time;  // in each benchmark's own time unit
  std::map<std::string, double> items_per_second;
};

// Side-by-side rounds: each round times ours and each peer once on the same input, taking turns at
// going first, and keeps the ratio ours / peer of that round, so that a drift of the machine's load
// moves both sides of a ratio alike. Figures print as their median and their spread (min and max).
namespace bench_rounds {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

// name_median=, name_min=, name_max= of the rounds' values (the median under `median_name` when given:
// a figure that keeps its old name).
inline void print_spread(const std::string& name, const std::vector<double>& values, int decimals = 3,
                         const char* median_name = nullptr) {
  if (values.empty()) return;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const std::string med = median_name ? median_name : name + "_median";
  std::printf("%s=%.*f\n%s_min=%.*f\n%s_max=%.*f\n", med.c_str(), decimals, median(values), name.c_str(), decimals,
              *lo, name.c_str(), decimals, *hi);
}

// The ratios ours / peer, round by round.
inline std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(ours.size(), peer.size()); ++i) {
    if (peer[i] > 0) out.push_back(ours[i] / peer[i]);
  }
  return out;
}

// The order of `contenders` in round `round`: rotated by one each round, so each goes first in turn.
inline std::vector<std::size_t> turn_order(std::size_t contenders, std::size_t round) {
  std::vector<std::size_t> order(contenders);
  for (std::size_t i = 0; i < contenders; ++i) order[i] = (i + round) % contenders;
  return order;
}

// Pins this process (and every thread and child it starts afterwards) to the one CPU it runs on now;
// the CPU, or -1 when it cannot.
inline int pin_to_current_cpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

}  // namespace bench_rounds

// Small helpers of the benchmarks that measure whole runs of the service's code.
namespace bench_run {

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `body` in a child process of its own (so that its memory high-water mark is its own) and
// returns the two figures it reports, or nothing when it fails. The child never returns.
template <typename Body>
std::optional<std::array<double, 2>> two_figures_from_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::optional<std::array<double, 2>> figures = body();
    if (figures) (void)!::write(fds[1], figures->data(), sizeof(double) * 2);
    std::_Exit(figures ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<double, 2> figures{-1, -1};
  const bool got = ::read(fds[0], figures.data(), sizeof(double) * 2) == static_cast<ssize_t>(sizeof(double) * 2);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return figures;
}

// A "VmRSS:"-style field of /proc/self/status in kB; 0 when absent.
inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// A process's or a thread's name and CPU seconds (user and system), from its /proc stat file; none
// when it does not read.
struct StatCpu {
  std::string name;
  double seconds = 0;
};
inline std::optional<StatCpu> read_stat_cpu(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = stat.find('('), close = stat.rfind(')');  // a name may hold spaces and parentheses
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return StatCpu{stat.substr(open + 1, close - open - 1), ticks / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// CPU seconds of each live thread of process `pid` ("self" for this one), by thread id.
inline std::map<long, StatCpu> thread_stats(const std::string& pid = "self") {
  std::map<long, StatCpu> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    if (auto cpu = read_stat_cpu(entry.path() / "stat")) out[std::stol(entry.path().filename().string())] = *cpu;
  }
  return out;
}

// CPU seconds (user and system) of each live thread of this process, by thread id, from /proc.
inline std::map<long, double> thread_cpu_seconds() {
  std::map<long, double> out;
  for (const auto& [tid, cpu] : thread_stats()) out[tid] = cpu.seconds;
  return out;
}

// The ids of this process's live threads.
inline std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& [tid, cpu] : thread_cpu_seconds()) ids.insert(tid);
  return ids;
}

// CPU seconds of the threads in `ids` that are still alive.
inline double cpu_seconds_of(const std::set<long>& ids) {
  double sum = 0;
  for (const auto& [tid, cpu] : thread_cpu_seconds()) {
    if (ids.contains(tid)) sum += cpu;
  }
  return sum;
}

// A model directory under `work` with the benchmark's Parakeet model and the voice-activity model.
inline std::filesystem::path bench_models(const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  const fs::path models = work / "models";
  const fs::path model = models / "parakeet-tdt-0.6b-v2";
  fs::create_directories(model);
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(VOXMERE_BENCH_WORK_DIR) / "parakeet-bench" / f, model / f, fs::copy_options::overwrite_existing);
  }
  const fs::path vad = voxmere::vad_model::vad_model_path(models);
  fs::create_directories(vad.parent_path());
  fs::copy_file(fs::path(VOXMERE_THIRD_PARTY_DIR) / "models" / "silero_vad.onnx", vad, fs::copy_options::overwrite_existing);
  return models;
}

}  // namespace bench_run
