// The deferred pass after the stop of a two-hour meeting: both channels spooled (120 segments each,
// written with the real spool writer), deferred spans covering half of each channel, the benchmark
// model loaded first. The pass transcribes the spans from the spool, rewrites the transcript and
// deletes the spool. Beside it, in the same run, the model's own time: the same spans' samples fed to
// the offline transcription from memory (generated, not read), so the difference is the pass's reading.
// The spool is quiet noise, so the voice-activity model finds no speech and the figures are the
// reading and the voice-activity model rather than token decoding.
// Nothing is pinned (the model's pools hold one thread per core); each round runs the pass (on a spool
// made again, untimed, before its turn) and the model alone in turn, each going first in turn, and
// keeps the ratio pass / model.
// Figures: deferred_pass_2h_two_channel_ms and deferred_pass_2h_two_channel_model_ms (medians),
// deferred_pass_vs_model_ratio_median/_min/_max (pass / model within a round),
// deferred_pass_2h_two_channel_peak_rss_growth_mb (the largest of the rounds; goal <= 100).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "service/process_start.h"
#include "engine/engine.h"
#include "engine/model_cache.h"
#include "meeting/folder/dir_claim.h"
#include "meeting/pipeline/offline.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/spool/writer.h"
#include "models/vad_model.h"
#include "util/channel.h"

namespace {

namespace fs = std::filesystem;
using namespace voxmere::meeting;
using voxmere::models::ModelId;
using Clock = std::chrono::steady_clock;

const fs::path kWork = fs::path(VOXMERE_BENCH_WORK_DIR) / "deferred-pass";
constexpr std::uint64_t kSeconds = 7200;
constexpr std::size_t kRounds = 4;  // even: each side goes first as often as the other

using bench_run::ms_since;
using bench_run::status_kb;

// Sample `i` of a channel: quiet noise, as the spool stores it.
float sample_at(std::uint64_t i, std::uint32_t seed) {
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  const float v = 0.002f * (static_cast<float>(x & 0xFFFF) / 32768.0f - 1.0f);
  return spool::from_i16(spool::to_i16(v));
}

std::vector<fs::path> make_spool(const fs::path& dir, transcript::Channel channel, std::uint32_t seed) {
  auto writer = spool::SpoolWriter::create(dir, channel);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().message.c_str());
    std::exit(1);
  }
  std::vector<float> second(16000);
  for (std::uint64_t s = 0; s < kSeconds; ++s) {
    for (std::size_t j = 0; j < second.size(); ++j) second[j] = sample_at(s * 16000 + j, seed);
    if (auto ok = writer->write(second); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().message.c_str());
      std::exit(1);
    }
  }
  auto segments = std::move(*writer).finish();
  if (!segments) std::exit(1);
  return *segments;
}

// Ten-minute spans on every other ten minutes, starting at `offset_min`: half of the channel.
std::vector<postprocess::DeferredSpan> half_spans(std::uint64_t offset_min) {
  std::vector<postprocess::DeferredSpan> spans;
  for (std::uint64_t m = offset_min; m + 10 <= kSeconds / 60; m += 20) spans.push_back({m * 60000, (m + 10) * 60000});
  return spans;
}

fs::path bench_models() { return bench_run::bench_models(kWork); }

// The offline transcription of the spans' samples, generated as they are fed.
double model_ms(const fs::path& models, transcript::Channel channel, std::uint32_t seed,
                const std::vector<postprocess::DeferredSpan>& spans) {
  auto handle = voxmere::engine::SharedModelHandle::create(models, ModelId::ParakeetV2);
  const fs::path vad = voxmere::vad_model::vad_model_path(models);
  const auto t0 = Clock::now();
  std::vector<float> step;
  for (const auto& span : spans) {
    const auto [start, end] = postprocess::span_sample_range(span, kSeconds * 16000);
    std::uint64_t at = start;
    const pipeline::offline::SampleSource source = [&](std::size_t max) {
      step.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, end - at)));
      for (float& v : step) v = sample_at(at++, seed);
      return std::span<const float>(step);
    };
    if (auto done = pipeline::offline::transcribe_source_16k(channel, source, vad, handle, std::nullopt); !done) {
      std::fprintf(stderr, "%s\n", done.error().message.c_str());
      std::exit(1);
    }
  }
  return ms_since(t0);
}

}  // namespace

int main() {
  voxmere::service::configure_process();  // as the service sets itself up
  fs::remove_all(kWork);
  const fs::path models = bench_models();
  if (auto loaded = voxmere::engine::load_model(models, ModelId::ParakeetV2); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  const fs::path dir = kWork / "recording";
  std::vector<double> pass, model, growth;
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t who : bench_rounds::turn_order(2, round)) {
      if (who == 1) {
        model.push_back(model_ms(models, transcript::Channel::Me, 11, half_spans(0)) +
                        model_ms(models, transcript::Channel::Them, 12, half_spans(10)));
        continue;
      }
      fs::remove_all(dir);
      postprocess::DeferredPassInput input{dir, "bench", models, make_spool(dir, transcript::Channel::Me, 11),
                                           half_spans(0), make_spool(dir, transcript::Channel::Them, 12),
                                           half_spans(10), ModelId::ParakeetV2};
      std::ofstream(dir / "transcript.jsonl").flush();
      ::sync();
      auto [events, sink] = voxmere::util::make_channel<std::string>();
      auto claim = DirClaim::acquire(dir);
      if (!claim) return 1;
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      const long rss_before = status_kb("VmRSS:");
      const auto t0 = Clock::now();
      postprocess::run_deferred_span_pass(input, events, std::move(*claim));
      pass.push_back(ms_since(t0));
      growth.push_back(static_cast<double>(status_kb("VmHWM:") - rss_before) / 1024.0);
      std::string last;
      while (auto line = sink.try_recv()) last = *line;
      if (last.find("\"idle\"") == std::string::npos || fs::exists(dir / "spool")) {
        std::fprintf(stderr, "the pass failed: %s\n", last.c_str());
        return 1;
      }
    }
  }
  fs::remove_all(kWork);
  std::printf("deferred_pass_2h_two_channel_ms=%.1f\n", bench_rounds::median(pass));
  std::printf("deferred_pass_2h_two_channel_model_ms=%.1f\n", bench_rounds::median(model));
  bench_rounds::print_spread("deferred_pass_vs_model_ratio", bench_rounds::ratios(pass, model), 2);
  std::printf("deferred_pass_2h_two_channel_peak_rss_growth_mb=%.2f\n", *std::max_element(growth.begin(), growth.end()));
  return 0;
}
