#pragma once
// The Silero VAD v4 network on 30 ms frames (480 samples at 16 kHz), run in ONNX Runtime on one
// intra-operation and one inter-operation thread. Its recurrent state is carried from frame to frame.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "orvane/error.h"
#include "orvane/onnx/session.h"
#include "orvane/vad/vad.h"

namespace orvane::vad::silero {

// A loaded network: one ONNX session, shared by every detector built on it. The runtime runs one
// session from several threads at once; what changes from frame to frame (the recurrent state and
// the outputs) belongs to each detector, so detectors on one model may run side by side.
class SileroModel {
 public:
  // Opens the model file: a missing file is ModelNotFound, an unloadable one an Inference error.
  static error::Result<std::shared_ptr<const SileroModel>> load(const std::filesystem::path& model_path);

  const std::filesystem::path& path() const { return path_; }
  const onnx::session::Session& session() const { return session_; }

  // Sessions that load has built in this process (for measurements).
  static std::uint64_t sessions_built();

  SileroModel(onnx::session::Session session, std::filesystem::path path)
      : session_(std::move(session)), path_(std::move(path)) {}

 private:
  onnx::session::Session session_;
  std::filesystem::path path_;
};

class SileroVad final : public Vad {
 public:
  static constexpr std::size_t FRAME_SIZE = 480;
  static constexpr std::int64_t SAMPLE_RATE = 16000;
  static constexpr std::size_t STATE_SIZE = 2 * 1 * 64;

  // Opens the model file for this detector alone (SileroModel::load's errors).
  static error::Result<SileroVad> create(const std::filesystem::path& model_path, float threshold);
  // A detector on a loaded model, in its initial state.
  static SileroVad create(std::shared_ptr<const SileroModel> model, float threshold);

  // Runs one frame of exactly FRAME_SIZE samples and advances the recurrent state.
  error::Result<float> speech_probability(std::span<const float> frame);

  std::size_t frame_size() const override { return FRAME_SIZE; }
  // Speech when the probability is strictly above the threshold.
  error::Result<bool> is_speech(std::span<const float> frame) override;
  void reset() override;

  float threshold() const { return threshold_; }

 private:
  SileroVad(std::shared_ptr<const SileroModel> model, float threshold)
      : model_(std::move(model)), threshold_(threshold) {}

  std::shared_ptr<const SileroModel> model_;
  std::array<float, STATE_SIZE> h_{};  // [2, 1, 64]
  std::array<float, STATE_SIZE> c_{};  // [2, 1, 64]
  std::array<std::int64_t, 1> sr_{SAMPLE_RATE};
  float threshold_;
  onnx::session::RunOutputs outputs_;  // reused across frames
};

}  // namespace orvane::vad::silero
