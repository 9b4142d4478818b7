#pragma once
// The Silero VAD v4 network on 30 ms frames (480 samples at 16 kHz), run in ONNX Runtime on one
// intra-operation and one inter-operation thread. Its recurrent state is carried from frame to frame.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "orvane/error.h"
#include "orvane/onnx/session.h"
#include "orvane/vad/vad.h"

namespace orvane::vad::silero {

class SileroVad final : public Vad {
 public:
  static constexpr std::size_t FRAME_SIZE = 480;
  static constexpr std::int64_t SAMPLE_RATE = 16000;
  static constexpr std::size_t STATE_SIZE = 2 * 1 * 64;

  // Opens the model file: a missing file is ModelNotFound, an unloadable one an Inference error.
  static error::Result<SileroVad> create(const std::filesystem::path& model_path, float threshold);

  // Runs one frame of exactly FRAME_SIZE samples and advances the recurrent state.
  error::Result<float> speech_probability(std::span<const float> frame);

  std::size_t frame_size() const override { return FRAME_SIZE; }
  // Speech when the probability is strictly above the threshold.
  error::Result<bool> is_speech(std::span<const float> frame) override;
  void reset() override;

  float threshold() const { return threshold_; }

 private:
  SileroVad(onnx::session::Session session, float threshold)
      : session_(std::move(session)), threshold_(threshold) {}

  onnx::session::Session session_;
  std::array<float, STATE_SIZE> h_{};  // [2, 1, 64]
  std::array<float, STATE_SIZE> c_{};  // [2, 1, 64]
  std::array<std::int64_t, 1> sr_{SAMPLE_RATE};
  float threshold_;
  onnx::session::RunOutputs outputs_;  // reused across frames
};

}  // namespace orvane::vad::silero
