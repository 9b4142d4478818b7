// Throughput of the conversion to 16 kHz, in input samples per second, beside libsoxr (HQ) and
// libsamplerate (sinc, medium quality) on the same input: whole buffers and streams fed in
// 10 ms pieces.
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <samplerate.h>
#include <soxr.h>

#include "audio/resample.h"
#include "audio/streaming.h"

namespace {

constexpr double kSeconds = 10.0;

const std::vector<float>& input_at(std::uint32_t rate) {
  static std::map<std::uint32_t, std::vector<float>> cache;
  auto& v = cache[rate];
  if (v.empty()) {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    v.resize(static_cast<std::size_t>(rate * kSeconds));
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      v[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                                0.2 * std::sin(2 * std::numbers::pi * 3100.0 * t)) + noise(rng);
    }
  }
  return v;
}

std::size_t piece_of(std::uint32_t rate) { return rate / 100; }  // 10 ms, as capture callbacks deliver

void ours_whole(benchmark::State& state, std::uint32_t rate) {
  const auto& in = input_at(rate);
  for (auto _ : state) {
    auto out = voxmere::audio::resample_to_16k_mono(in, rate);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void ours_stream(benchmark::State& state, std::uint32_t rate) {
  const auto& in = input_at(rate);
  const std::size_t piece = piece_of(rate);
  for (auto _ : state) {
    auto r = voxmere::audio::streaming::StreamingResampler::create(rate);
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < in.size(); pos += piece) {
      auto out = r->feed(std::span(in).subspan(pos, std::min(piece, in.size() - pos)), false);
      total += out->size();
    }
    total += r->feed({}, true)->size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void soxr_whole(benchmark::State& state, std::uint32_t rate) {
  const auto& in = input_at(rate);
  std::vector<float> out(in.size() * 16000 / rate + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  for (auto _ : state) {
    size_t done = 0;
    soxr_oneshot(rate, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q, &rt);
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void soxr_stream(benchmark::State& state, std::uint32_t rate) {
  const auto& in = input_at(rate);
  const std::size_t piece = piece_of(rate);
  std::vector<float> out(piece + 4096);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  for (auto _ : state) {
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(rate, 16000, 1, &err, &io, &q, &rt);
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < in.size(); pos += piece) {
      size_t idone = 0, odone = 0;
      soxr_process(s, in.data() + pos, std::min(piece, in.size() - pos), &idone, out.data(), out.size(), &odone);
      total += odone;
    }
    size_t odone = 0;
    do {
      soxr_process(s, nullptr, 0, nullptr, out.data(), out.size(), &odone);
      total += odone;
    } while (odone > 0);
    soxr_delete(s);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void src_whole(benchmark::State& state, std::uint32_t rate) {
  const auto& in = input_at(rate);
  std::vector<float> out(in.size() * 16000 / rate + 64);
  for (auto _ : state) {
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = static_cast<long>(in.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = 16000.0 / rate;
    src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1);
    benchmark::DoNotOptimize(d.output_frames_gen);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void src_stream(benchmark::State& state, std::uint32_t rate) {
  const auto& in = input_at(rate);
  const std::size_t piece = piece_of(rate);
  std::vector<float> out(piece + 4096);
  for (auto _ : state) {
    int err = 0;
    SRC_STATE* s = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
    std::size_t total = 0;
    for (std::size_t pos = 0; pos <= in.size(); pos += piece) {
      SRC_DATA d{};
      d.data_in = in.data() + pos;
      d.input_frames = static_cast<long>(std::min(piece, in.size() - pos));
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size());
      d.src_ratio = 16000.0 / rate;
      d.end_of_input = pos + piece >= in.size();
      src_process(s, &d);
      total += static_cast<std::size_t>(d.output_frames_gen);
    }
    src_delete(s);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}


}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, std::uint32_t> rates[] = {{"48k", 48000}, {"44k1", 44100}};
  for (auto [label, rate] : rates) {
    const std::string l = label;
    benchmark::RegisterBenchmark(("ours_whole_" + l).c_str(), ours_whole, rate)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("soxr_hq_whole_" + l).c_str(), soxr_whole, rate)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("src_medium_whole_" + l).c_str(), src_whole, rate)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ours_stream_" + l).c_str(), ours_stream, rate)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("soxr_hq_stream_" + l).c_str(), soxr_stream, rate)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("src_medium_stream_" + l).c_str(), src_stream, rate)->Unit(benchmark::kMillisecond);
  }
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const auto& [name, value] : reporter.items_per_second) std::printf("%s_input_samples_per_sec=%.0f\n", name.c_str(), value);
  for (auto [label, rate] : rates) {
    for (const char* mode : {"whole", "stream"}) {
      const std::string suffix = std::string(mode) + "_" + label;
      const double ours = reporter.items_per_second["ours_" + suffix];
      const double soxr = reporter.items_per_second["soxr_hq_" + suffix];
      const double src = reporter.items_per_second["src_medium_" + suffix];
      if (soxr > 0) std::printf("ours_vs_soxr_hq_%s=%.2f\n", suffix.c_str(), ours / soxr);
      if (src > 0) std::printf("ours_vs_src_medium_%s=%.2f\n", suffix.c_str(), ours / src);
    }
  }
  benchmark::Shutdown();
  return 0;
}
