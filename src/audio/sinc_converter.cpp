#include "audio/sinc_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

namespace voxmere::audio {
namespace {

// Phases of a fixed ratio are cached when there are at most this many (4 MB of coefficients at 256
// taps); rarer ratios compute their coefficients per output instead.
constexpr uint64_t kMaxCachedPhases = 4096;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Four-term Blackman-Harris window over u in [0, 1].
double blackman_harris(double u) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double t = 2.0 * std::numbers::pi * u;
  return a0 - a1 * std::cos(t) + a2 * std::cos(2.0 * t) - a3 * std::cos(3.0 * t);
}

// Kernel value at x input samples from the output time (unnormalised); zero outside the window.
double kernel(double x, double cutoff, double taps) {
  const double half = taps / 2.0;
  if (x < -half || x > half) return 0.0;
  const double w = blackman_harris((x + half) / taps);
  return cutoff * sinc(cutoff * x) * w * w;
}

using v8sf = float __attribute__((vector_size(32)));
// Unaligned view of eight floats (vector types alias their element type).
using v8sf_u = float __attribute__((vector_size(32), aligned(4)));

#define VOXMERE_LOAD8(p) (*reinterpret_cast<const v8sf_u*>(p))

// The inner loop: independent vector accumulators so the compiler keeps it in SIMD registers.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
float dot(const float* x, const float* c, std::size_t n) {
  v8sf acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 += VOXMERE_LOAD8(x + i) * VOXMERE_LOAD8(c + i);
    acc1 += VOXMERE_LOAD8(x + i + 8) * VOXMERE_LOAD8(c + i + 8);
    acc2 += VOXMERE_LOAD8(x + i + 16) * VOXMERE_LOAD8(c + i + 16);
    acc3 += VOXMERE_LOAD8(x + i + 24) * VOXMERE_LOAD8(c + i + 24);
  }
  const v8sf acc = (acc0 + acc1) + (acc2 + acc3);
  float sum = 0.0f;
  for (int k = 0; k < 8; ++k) sum += acc[k];
  for (; i < n; ++i) sum += x[i] * c[i];
  return sum;
}

#undef VOXMERE_LOAD8

}  // namespace

SincSettings standard_sinc_settings(uint32_t input_rate, std::size_t block_size) {
  SincSettings s;
  s.input_rate = input_rate;
  s.block_size = block_size;
  return s;
}

tl::expected<SincConverter, std::string> SincConverter::create(const SincSettings& s) {
  if (s.input_rate == 0 || s.output_rate == 0) {
    return tl::make_unexpected(
        fmt::format("invalid conversion ratio: {} Hz to {} Hz", s.input_rate, s.output_rate));
  }
  if (!(s.max_relative_ratio >= 1.0)) {
    return tl::make_unexpected(fmt::format("invalid maximum relative ratio: {}", s.max_relative_ratio));
  }
  if (s.sinc_len < 4 || s.sinc_len % 2 != 0) {
    return tl::make_unexpected(fmt::format("invalid sinc length: {}", s.sinc_len));
  }
  if (!(s.f_cutoff > 0.0f && s.f_cutoff <= 1.0f)) {
    return tl::make_unexpected(fmt::format("invalid cutoff: {}", s.f_cutoff));
  }
  if (s.oversampling == 0) return tl::make_unexpected(std::string("invalid oversampling factor: 0"));
  if (s.block_size == 0) return tl::make_unexpected(std::string("invalid block size: 0"));
  if (s.channels != 1) {
    return tl::make_unexpected(fmt::format("unsupported channel count: {}", s.channels));
  }

  SincConverter conv;
  conv.block_size_ = s.block_size;
  conv.taps_ = s.sinc_len;
  conv.half_ = s.sinc_len / 2 - 1;
  conv.oversampling_ = s.oversampling;
  const uint64_t g = std::gcd<uint64_t, uint64_t>(s.input_rate, s.output_rate);
  conv.step_num_ = s.input_rate / g;
  conv.step_den_ = s.output_rate / g;

  // Cutoff in input-sample units: below the lower rate's Nyquist frequency.
  const double ratio = static_cast<double>(s.output_rate) / static_cast<double>(s.input_rate);
  const double cutoff = static_cast<double>(s.f_cutoff) * std::min(1.0, ratio);
  const double taps = static_cast<double>(s.sinc_len);

  // Unity gain at DC: the kernel's samples at whole input positions sum to 1.
  double dc = 0.0;
  const int64_t half_taps = static_cast<int64_t>(s.sinc_len / 2);
  for (int64_t m = -half_taps; m <= half_taps; ++m) dc += kernel(static_cast<double>(m), cutoff, taps);
  const double gain = 1.0 / dc;

  // Entry j + 1 holds the kernel at x = -taps/2 + j / oversampling, j = -1 ... taps*os + 1.
  const std::size_t positions = s.sinc_len * s.oversampling;
  conv.table_.resize(positions + 3);
  for (std::size_t e = 0; e < conv.table_.size(); ++e) {
    const double j = static_cast<double>(e) - 1.0;
    const double x = -taps / 2.0 + j / static_cast<double>(s.oversampling);
    conv.table_[e] = static_cast<float>(gain * kernel(x, cutoff, taps));
  }

  if (conv.step_den_ <= kMaxCachedPhases) {
    conv.phase_cache_.resize(conv.step_den_ * conv.taps_);
    conv.phase_ready_.assign(conv.step_den_, 0);
  } else {
    conv.scratch_.resize(conv.taps_);
  }
  conv.history_.assign(conv.half_, 0.0f);  // silence before the first sample
  conv.history_start_ = -static_cast<int64_t>(conv.half_);
  conv.history_.reserve(conv.half_ + conv.taps_ + conv.block_size_);
  return conv;
}

std::size_t SincConverter::max_output_per_block() const {
  // Outputs advance step_num_/step_den_ input samples each.
  return static_cast<std::size_t>((static_cast<uint64_t>(block_size_) * step_den_) / step_num_ + 2);
}

const float* SincConverter::phase_coefficients(uint32_t phase) {
  float* dst;
  if (!phase_ready_.empty()) {
    dst = phase_cache_.data() + static_cast<std::size_t>(phase) * taps_;
    if (phase_ready_[phase]) return dst;
  } else {
    dst = scratch_.data();
  }
  // Tap k lies at x = frac + half_ - k from the output time; all taps share the same table fraction.
  const double pos = static_cast<double>(phase) * static_cast<double>(oversampling_) /
                     static_cast<double>(step_den_);
  const double base = std::floor(pos);
  const double mu = pos - base;
  const double lm1 = -mu * (mu - 1.0) * (mu - 2.0) / 6.0;
  const double l0 = (mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0;
  const double l1 = -(mu + 1.0) * mu * (mu - 2.0) / 2.0;
  const double l2 = (mu + 1.0) * mu * (mu - 1.0) / 6.0;
  const std::size_t b = static_cast<std::size_t>(base);
  for (std::size_t k = 0; k < taps_; ++k) {
    const std::size_t j = b + (taps_ - 1 - k) * oversampling_ + 1;  // +1: the guard entry
    dst[k] = static_cast<float>(lm1 * table_[j - 1] + l0 * table_[j] + l1 * table_[j + 1] +
                                l2 * table_[j + 2]);
  }
  if (!phase_ready_.empty()) phase_ready_[phase] = 1;
  return dst;
}

tl::expected<void, std::string> SincConverter::process(std::span<const float> block,
                                                       std::vector<float>& out) {
  if (block.size() != block_size_) {
    return tl::make_unexpected(
        fmt::format("expected {} input frames, got {}", block_size_, block.size()));
  }
  history_.insert(history_.end(), block.begin(), block.end());
  input_total_ += static_cast<int64_t>(block.size());

  const std::size_t first = out.size();
  out.resize(first + max_output_per_block());
  float* dst = out.data() + first;
  std::size_t produced = 0;

  const int64_t ahead = static_cast<int64_t>(taps_ - 1 - half_);  // taps after the output's index
  const uint64_t int_step = step_num_ / step_den_;
  const uint64_t frac_step = step_num_ % step_den_;
  while (next_index_ + ahead < input_total_) {
    const float* x = history_.data() + (next_index_ - static_cast<int64_t>(half_) - history_start_);
    dst[produced++] = dot(x, phase_coefficients(static_cast<uint32_t>(next_phase_)), taps_);
    next_index_ += static_cast<int64_t>(int_step);
    next_phase_ += frac_step;
    if (next_phase_ >= step_den_) {
      next_phase_ -= step_den_;
      ++next_index_;
    }
  }
  out.resize(first + produced);

  // Keep only the input that later outputs still reach.
  const int64_t keep_from = std::min<int64_t>(next_index_ - static_cast<int64_t>(half_), input_total_);
  if (keep_from > history_start_) {
    const auto drop = static_cast<std::size_t>(keep_from - history_start_);
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    history_start_ = keep_from;
  }
  return {};
}

}  // namespace voxmere::audio
