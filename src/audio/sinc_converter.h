#pragma once
// Band-limited sinc sample-rate converter for one mono channel, fed fixed-size blocks.
//
// Every output sample k sits at input time k * input_rate / output_rate and is the dot product of the
// input around that time with a windowed sinc sampled at the output's sub-sample phase. The kernel is
// symmetric around the output time, so the converter adds no delay: the first output belongs to the
// first input sample, with silence assumed before it. An output comes out once all input under its
// kernel has been given, so the tail of each block appears only after the next block.
//
// The kernel is a precomputed table, oversampled `oversampling` times per input sample, read with cubic
// interpolation. The ratio is fixed, so the sub-sample phases repeat; the coefficients of each phase are
// computed once and shared, process-wide, by every converter with the same settings.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace voxmere::audio {

struct SincSettings {
  uint32_t input_rate = 0;
  uint32_t output_rate = 16000;
  double max_relative_ratio = 1.1;  // the ratio never changes; kept as the converter's declared bound
  std::size_t sinc_len = 256;       // kernel taps, in input samples
  float f_cutoff = 0.95f;           // relative to the Nyquist frequency of the lower rate
  std::size_t oversampling = 256;   // table positions per input sample
  std::size_t block_size = 1024;    // input frames per process() call
  std::size_t channels = 1;
};

// The service's converter settings for `input_rate` -> 16000 Hz with the given block size.
SincSettings standard_sinc_settings(uint32_t input_rate, std::size_t block_size);

class SincConverter {
 public:
  static tl::expected<SincConverter, std::string> create(const SincSettings& settings);

  // Converts exactly one block of block_size() frames and appends the outputs that became available.
  tl::expected<void, std::string> process(std::span<const float> block, std::vector<float>& out);

  std::size_t block_size() const { return block_size_; }
  // Upper bound of the outputs one block can produce (for reserving).
  std::size_t max_output_per_block() const;

 struct Kernel;

 private:
  SincConverter() = default;
  const float* phase_coefficients(uint32_t phase);

  std::size_t block_size_ = 0;
  std::size_t taps_ = 0;
  std::size_t half_ = 0;           // taps before the output time's sample index, minus one
  uint64_t step_num_ = 0;          // input samples per output = step_num_ / step_den_
  uint64_t step_den_ = 1;
  std::shared_ptr<const Kernel> kernel_;
  std::vector<float> scratch_;     // coefficients of a phase when phases are not cached

  std::vector<float> history_;     // input from absolute index history_start_ on
  int64_t history_start_ = 0;
  int64_t input_total_ = 0;        // input samples given so far
  int64_t next_index_ = 0;         // integer input position of the next output
  uint64_t next_phase_ = 0;        // its sub-sample phase, in units of 1 / step_den_
};

}  // namespace voxmere::audio
