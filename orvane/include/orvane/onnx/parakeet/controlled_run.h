#pragma once
// A cancellation handle for one live-preview attempt. Every network run of the attempt is a stage
// begun through the control; any thread may cancel it, which also terminates the run in progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <onnxruntime_c_api.h>

#include "orvane/error.h"
#include "orvane/onnx/parakeet.h"

namespace orvane::onnx::parakeet::controlled_run {

// 0 preprocess, 1 encode, 2 decoder step.
enum class PreviewStage : std::uint8_t { Preprocess = 0, Encode = 1, DecoderStep = 2 };

// Called with (stage, true, 0.0) when a stage begins and (stage, false, seconds) when it ends.
using PreviewObserver = std::shared_ptr<const std::function<void(PreviewStage, bool, double)>>;

using SharedRunOptions = std::shared_ptr<OrtRunOptions>;

// The one error of a preview step that was cancelled: "Preview cancelled".
tl::unexpected<error::TranscribeError> cancelled_error();

class PreviewControl;

// One running stage; the stage ends when the guard goes, on every path.
class Active {
 public:
  Active(Active&& other) noexcept;
  Active& operator=(Active&&) = delete;
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
  ~Active();

  OrtRunOptions* run_options() const { return run_options_.get(); }
  PreviewStage stage() const { return stage_; }

 private:
  friend class PreviewControl;
  Active(PreviewControl* control, SharedRunOptions run_options, PreviewStage stage)
      : started_at_(std::chrono::steady_clock::now()),
        control_(control),
        run_options_(std::move(run_options)),
        stage_(stage) {}

  std::chrono::steady_clock::time_point started_at_;
  PreviewControl* control_;
  SharedRunOptions run_options_;
  PreviewStage stage_;
};

class PreviewControl {
 public:
  explicit PreviewControl(std::optional<PreviewObserver> observer = std::nullopt) : observer_(std::move(observer)) {}
  PreviewControl(const PreviewControl&) = delete;
  PreviewControl& operator=(const PreviewControl&) = delete;

  // Registers a new stage with fresh run options; "Preview cancelled" once cancelled, "Concurrent
  // preview stage" while another stage runs.
  error::Result<Active> begin(PreviewStage stage);
  // "Preview cancelled" once cancelled.
  error::Result<void> check() const;
  // Raises the flag, then terminates the running stage's network run. Any thread, any number of times.
  void cancel();
  // No stage is running.
  bool cleared() const;

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  const std::atomic<bool>& cancelled_flag() const { return cancelled_; }

 private:
  friend class Active;
  void end(const Active& active);

  std::optional<PreviewObserver> observer_;
  mutable std::mutex mutex_;
  SharedRunOptions active_run_;
  std::atomic<bool> cancelled_{false};
};

// The preprocessor's outputs exactly as returned.
struct PreviewFeatures {
  Tensor<float> features;
  Tensor<std::int64_t> features_lens;
};

}  // namespace orvane::onnx::parakeet::controlled_run
