// Cost of the conversion to 16 kHz beside libsoxr (HQ), on the same input and for the same work: a
// whole 10 s buffer into a new output vector the caller keeps (our converter returns one; the peer is
// given one of its own per call), and a stream fed in 10 ms pieces whose output is gathered into one
// vector. The process is pinned to one CPU, and each round times ours and the peer in turn (each going
// first in turn) by process CPU time. (libsamplerate's sinc converters are no peer: ours took 0.8-3% of
// their time, a ratio that says nothing about ours.)
// Figures, per mode (whole, stream) and rate (48k, 44k1):
//   <who>_<mode>_<rate>_input_samples_per_sec       median of the rounds (who: ours, soxr_hq)
//   ours_vs_<peer>_<mode>_<rate>_time_ratio_median  our CPU time / the peer's in the same round (below 1:
//   ours_vs_<peer>_<mode>_<rate>_time_ratio_min/max  ours is faster), and its spread over the rounds
//   resample_pinned_cpu                             the CPU the run was pinned to (-1: not pinned)
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <soxr.h>

#include "bench_support.h"

#include "audio/resample.h"
#include "audio/streaming.h"

namespace {

constexpr double kSeconds = 10.0;
constexpr std::size_t kRounds = 16;  // even: each side goes first as often as the other
constexpr double kMinTurnCpuMs = 100.0;  // each side repeats its call in a turn for about this long

std::vector<float> input_at(std::uint32_t rate) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> v(static_cast<std::size_t>(rate * kSeconds));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    v[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                              0.2 * std::sin(2 * std::numbers::pi * 3100.0 * t)) + noise(rng);
  }
  return v;
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::size_t out_room(std::size_t in, std::uint32_t rate) { return in * 16000 / rate + 8192; }

// Each conversion returns the number of output samples it made.
using Conversion = std::function<std::size_t(const std::vector<float>&, std::uint32_t)>;

std::size_t ours_whole(const std::vector<float>& in, std::uint32_t rate) {
  auto out = voxmere::audio::resample_to_16k_mono(in, rate);
  benchmark::DoNotOptimize(out->data());
  return out->size();
}

std::size_t soxr_whole(const std::vector<float>& in, std::uint32_t rate) {
  std::vector<float> out(out_room(in.size(), rate));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  size_t done = 0;
  soxr_oneshot(rate, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q, &rt);
  out.resize(done);
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

std::size_t piece_of(std::uint32_t rate) { return rate / 100; }  // 10 ms, as capture callbacks deliver

std::size_t ours_stream(const std::vector<float>& in, std::uint32_t rate) {
  std::vector<float> gathered(out_room(in.size(), rate));
  const std::size_t piece = piece_of(rate);
  auto r = voxmere::audio::streaming::StreamingResampler::create(rate);
  std::size_t total = 0;
  auto keep = [&](const std::vector<float>& out) {
    std::copy(out.begin(), out.end(), gathered.begin() + static_cast<std::ptrdiff_t>(total));
    total += out.size();
  };
  for (std::size_t pos = 0; pos < in.size(); pos += piece) {
    keep(*r->feed(std::span(in).subspan(pos, std::min(piece, in.size() - pos)), false));
  }
  keep(*r->feed({}, true));
  benchmark::DoNotOptimize(gathered.data());
  return total;
}

std::size_t soxr_stream(const std::vector<float>& in, std::uint32_t rate) {
  std::vector<float> gathered(out_room(in.size(), rate));
  const std::size_t piece = piece_of(rate);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(rate, 16000, 1, &err, &io, &q, &rt);
  std::size_t total = 0;
  for (std::size_t pos = 0; pos < in.size(); pos += piece) {
    size_t idone = 0, odone = 0;
    soxr_process(s, in.data() + pos, std::min(piece, in.size() - pos), &idone, gathered.data() + total,
                 gathered.size() - total, &odone);
    total += odone;
  }
  size_t odone = 0;
  do {
    soxr_process(s, nullptr, 0, nullptr, gathered.data() + total, gathered.size() - total, &odone);
    total += odone;
  } while (odone > 0 && total < gathered.size());
  soxr_delete(s);
  benchmark::DoNotOptimize(gathered.data());
  return total;
}

struct Contender {
  std::string name;
  Conversion convert;
};

}  // namespace

int main() {
  const int cpu = bench_rounds::pin_to_current_cpu();
  const std::pair<const char*, std::uint32_t> rates[] = {{"48k", 48000}, {"44k1", 44100}};
  const std::pair<const char*, std::vector<Contender>> modes[] = {
      {"whole", {{"ours", ours_whole}, {"soxr_hq", soxr_whole}}},
      {"stream", {{"ours", ours_stream}, {"soxr_hq", soxr_stream}}},
  };
  for (const auto& [mode, contenders] : modes) {
    for (const auto& [label, rate] : rates) {
      const auto in = input_at(rate);
      const std::string suffix = std::string(mode) + "_" + label;
      // Warm every contender, check that they make the same output, and size each one's turn.
      const std::size_t expected = contenders[0].convert(in, rate);
      std::vector<int> calls;
      for (const auto& c : contenders) {
        const double t0 = cpu_ms();
        const std::size_t made = c.convert(in, rate);
        calls.push_back(static_cast<int>(std::max(1.0, std::ceil(kMinTurnCpuMs / std::max(cpu_ms() - t0, 0.01)))));
        if (made + 64 < expected || made > expected + 64) {
          std::fprintf(stderr, "%s_%s made %zu samples, ours %zu\n", c.name.c_str(), suffix.c_str(), made, expected);
          return 1;
        }
      }
      std::vector<std::vector<double>> ms(contenders.size());  // CPU ms per call, by contender and round
      for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t who : bench_rounds::turn_order(contenders.size(), round)) {
          const double start = cpu_ms();
          for (int i = 0; i < calls[who]; ++i) contenders[who].convert(in, rate);
          ms[who].push_back((cpu_ms() - start) / calls[who]);
        }
      }
      for (std::size_t who = 0; who < contenders.size(); ++who) {
        std::printf("%s_%s_input_samples_per_sec=%.0f\n", contenders[who].name.c_str(), suffix.c_str(),
                    static_cast<double>(in.size()) * 1000.0 / bench_rounds::median(ms[who]));
      }
      for (std::size_t peer = 1; peer < contenders.size(); ++peer) {
        bench_rounds::print_spread("ours_vs_" + contenders[peer].name + "_" + suffix + "_time_ratio",
                                   bench_rounds::ratios(ms[0], ms[peer]));
      }
      std::fflush(stdout);
    }
  }
  std::printf("resample_pinned_cpu=%d\n", cpu);
  return 0;
}
