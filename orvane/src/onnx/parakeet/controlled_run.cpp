/*
 * Lets one thread run the preview's network stages one at a time while another thread cancels
 * them. PreviewControl::begin opens a stage with fresh run options, registers them under a mutex
 * as the single active run, and returns an Active. The Active's destructor calls end, which
 * unregisters the run and reports the elapsed time to the observer. cancel sets the flag and,
 * under the same mutex, terminates whatever run is registered, while check lets stages stop
 * between runs.
 */
#include "orvane/onnx/parakeet/controlled_run.h"

namespace orvane::onnx::parakeet::controlled_run {
namespace {

using error::TranscribeError;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

tl::unexpected<TranscribeError> cancelled_error() { return error::fail(TranscribeError::inference("Preview cancelled")); }

Active::Active(Active&& other) noexcept
    : started_at_(other.started_at_),
      control_(other.control_),
      run_options_(std::move(other.run_options_)),
      stage_(other.stage_) {
  // The moved-from Active no longer ends the stage, so end runs once per begin.
  other.control_ = nullptr;
}

Active::~Active() {
  if (control_ != nullptr) control_->end(*this);
}

error::Result<Active> PreviewControl::begin(PreviewStage stage) {
  OrtRunOptions* raw = nullptr;
  if (auto ok = onnx::check(api().CreateRunOptions(&raw)); !ok) return error::fail(to_inference(ok.error()));
  // The run options are released through the runtime when the last holder drops them, including on
  // the early returns below.
  SharedRunOptions run_options(raw, [](OrtRunOptions* options) { api().ReleaseRunOptions(options); });
  {
    std::lock_guard lock(mutex_);
    if (cancelled()) return cancelled_error();
    // Only one stage may be open at a time.
    if (active_run_) return error::fail(TranscribeError::inference("Concurrent preview stage"));
    active_run_ = run_options;
  }
  Active active(this, std::move(run_options), stage);
  if (observer_ && *observer_) (**observer_)(stage, true, 0.0);
  return active;
}

void PreviewControl::end(const Active& active) {
  {
    std::lock_guard lock(mutex_);
    // The registration is cleared only if it holds this stage's own run options.
    if (active_run_ == active.run_options_) active_run_.reset();
  }
  if (observer_ && *observer_) (**observer_)(active.stage_, false, seconds_since(active.started_at_));
}

error::Result<void> PreviewControl::check() const {
  if (cancelled()) return cancelled_error();
  return {};
}

void PreviewControl::cancel() {
  // The flag goes first, so a begin that races with this either sees it or has its run terminated.
  cancelled_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  if (active_run_) {
    // Termination is requested only while a stage is open; a returned failure status is released
    // and otherwise ignored.
    if (OrtStatus* status = api().RunOptionsSetTerminate(active_run_.get())) api().ReleaseStatus(status);
  }
}

bool PreviewControl::cleared() const {
  std::lock_guard lock(mutex_);
  return !active_run_;
}

}  // namespace orvane::onnx::parakeet::controlled_run
