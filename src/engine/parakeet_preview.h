#pragma once
// The Parakeet live preview's access to the model: each network stage passes the model's admission
// gate as a preview (any other entrant cancels it) and holds the model for that one call only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/admission.h"
#include "engine/model_cache.h"
#include "orvane/onnx/parakeet/buffered_preview.h"
#include "orvane/onnx/parakeet/buffered_state.h"
#include "orvane/onnx/parakeet/controlled_run.h"
#include "protocol/error.h"
#include "protocol/model_id.h"

namespace voxmere::engine::parakeet_preview {

using orvane::onnx::parakeet::buffered_preview::EncodedWindow;
using orvane::onnx::parakeet::buffered_preview::FusedStep;
using orvane::onnx::parakeet::buffered_preview::PredictorState;
using orvane::onnx::parakeet::buffered_state::BufferedState;
using orvane::onnx::parakeet::controlled_run::PreviewControl;
using orvane::onnx::parakeet::controlled_run::PreviewFeatures;
using orvane::onnx::parakeet::controlled_run::PreviewObserver;

// The blank index each Parakeet model is known to have.
std::int32_t expected_blank(models::ModelId model_id);

// One preview attempt as the admission gate sees it: its control, which any entrant may cancel.
class PreviewAttempt final : public admission::PreviewRegistration {
 public:
  explicit PreviewAttempt(std::optional<PreviewObserver> observer = std::nullopt) : control(std::move(observer)) {}
  void cancel() override { control.cancel(); }
  bool cancelled() const override { return control.cancelled(); }

  PreviewControl control;
};

// Intermediate results of one job, kept across retries so an interrupted decode does not
// preprocess or encode again.
struct PreviewScratch {
  std::optional<std::uint64_t> owner;
  std::optional<PreviewFeatures> features;
  std::optional<EncodedWindow> encoded;
};

using RunResult = orvane::error::Result<std::pair<BufferedState, std::string>>;

// What the preview worker runs a job with: the model below, or a scripted stand-in in tests.
class PreviewRunner {
 public:
  virtual ~PreviewRunner() = default;
  virtual RunResult run_cached(std::span<const float> samples, std::uint64_t offset, std::uint64_t owned,
                               const BufferedState& state, const std::shared_ptr<PreviewAttempt>& attempt,
                               PreviewScratch& scratch) = 0;
};

class PreviewBackend final : public PreviewRunner {
 public:
  // An Interactive lease on the model and the loaded model itself.
  static Result<std::unique_ptr<PreviewBackend>> create(const std::filesystem::path& model_dir,
                                                        models::ModelId model_id);

  // The fresh decode state; "modelError" with the library's text on failure.
  Result<BufferedState> initial();
  RunResult run_cached(std::span<const float> samples, std::uint64_t offset, std::uint64_t owned,
                       const BufferedState& state, const std::shared_ptr<PreviewAttempt>& attempt,
                       PreviewScratch& scratch) override;
  // The decoder step handed to the interval decoder: one gated section.
  orvane::error::Result<FusedStep> stage(const std::shared_ptr<PreviewAttempt>& attempt, std::int32_t last_token,
                                         const PredictorState& predictor, std::span<const float> frame);

 private:
  PreviewBackend(SharedModelHandle handle, ModelRef model, models::ModelId model_id)
      : handle_(std::move(handle)), model_(std::move(model)), model_id_(model_id) {}

  SharedModelHandle handle_;
  ModelRef model_;
  models::ModelId model_id_;
};

}  // namespace voxmere::engine::parakeet_preview
