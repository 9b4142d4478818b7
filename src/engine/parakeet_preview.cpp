/*
 * Gives the preview worker its access to a cached Parakeet model. create loads the model and marks
 * its handle Interactive, initial reads the fresh decode state, and run_cached preprocesses,
 * encodes, decodes the owned interval and renders the text. Each network call goes through gated,
 * which enters the model's gate as a preview for this attempt, takes the model lock and checks the
 * attempt's control. The permit and the lock last for that one call only. run_cached keeps
 * features and encoded frames in the caller's scratch, so a retried attempt skips the stages it
 * already finished.
 */
#include "engine/parakeet_preview.h"

#include <fmt/format.h>

namespace voxmere::engine::parakeet_preview {
namespace {

using orvane::error::TranscribeError;
using orvane::onnx::parakeet::ParakeetModel;

tl::unexpected<TranscribeError> inference(std::string message) {
  return orvane::error::fail(TranscribeError::inference(std::move(message)));
}

// Returns null when the cached model is not a ParakeetModel; each caller turns that into an error.
const ParakeetModel* parakeet_of(const LockedModel& locked) { return model_as<ParakeetModel>(locked); }

// Passes the model's gate as a preview, holds the model for `call` alone, then lets both go.
template <typename F>
auto gated(models::ModelId model_id, LockedModel& locked, const std::shared_ptr<PreviewAttempt>& attempt, F&& call)
    -> decltype(call(std::declval<const ParakeetModel&>())) {
  auto permit = MODEL_ADMISSION[static_cast<std::size_t>(model_id)].enter_preview(attempt);
  // A refused permit yields the same error as a control cancellation, so the worker treats both as
  // cancelled.
  if (!permit) return orvane::onnx::parakeet::controlled_run::cancelled_error();
  std::lock_guard lock(locked.mutex);
  // The check runs after the lock is taken, because the attempt may have been cancelled while it
  // waited at the gate or for the lock.
  if (auto ok = attempt->control.check(); !ok) return tl::unexpected(std::move(ok.error()));
  const ParakeetModel* model = parakeet_of(locked);
  if (model == nullptr) return inference("Live preview needs a Parakeet model");
  return call(*model);
}

}  // namespace

// run_cached compares this value with both blank_id and vocab_size. For ParakeetV3 the model must
// report blank 8192 and 8193 tokens.
std::int32_t expected_blank(models::ModelId model_id) {
  return model_id == models::ModelId::ParakeetV3 ? 8192 : 1024;
}

Result<std::unique_ptr<PreviewBackend>> PreviewBackend::create(const std::filesystem::path& model_dir,
                                                               models::ModelId model_id) {
  SharedModelHandle handle = SharedModelHandle::create(model_dir, model_id);
  // The handle is marked Interactive before loading. It is kept for the backend's whole life.
  handle.admission = AdmissionClass::Interactive;
  auto model = load_model_cached(model_dir, model_id);
  if (!model) return tl::unexpected(std::move(model.error()));
  return std::unique_ptr<PreviewBackend>(new PreviewBackend(std::move(handle), std::move(*model), model_id));
}

Result<BufferedState> PreviewBackend::initial() {
  // Takes the model lock but not the gate.
  std::lock_guard lock(model_->mutex);
  const ParakeetModel* model = parakeet_of(*model_);
  if (model == nullptr) return tl::unexpected(TranscriptionError::model("Live preview needs a Parakeet model"));
  auto state = model->preview_state();
  if (!state) return tl::unexpected(TranscriptionError::model(state.error().to_string()));
  return std::move(*state);
}

orvane::error::Result<FusedStep> PreviewBackend::stage(const std::shared_ptr<PreviewAttempt>& attempt,
                                                       std::int32_t last_token, const PredictorState& predictor,
                                                       std::span<const float> frame) {
  // The interval decoder calls this once per decoder step. Each step enters the gate and takes the
  // lock anew, so other entrants can get in between steps.
  return gated(model_id_, *model_, attempt, [&](const ParakeetModel& model) {
    return model.preview_step_controlled(last_token, predictor, frame, attempt->control);
  });
}

RunResult PreviewBackend::run_cached(std::span<const float> samples, std::uint64_t offset, std::uint64_t owned,
                                     const BufferedState& state, const std::shared_ptr<PreviewAttempt>& attempt,
                                     PreviewScratch& scratch) {
  // The destructor runs on every return path, errors included, so the gate always forgets this
  // attempt.
  struct Forget {
    models::ModelId id;
    const std::shared_ptr<PreviewAttempt>& attempt;
    ~Forget() { MODEL_ADMISSION[static_cast<std::size_t>(id)].forget_preview(attempt); }
  } forget{model_id_, attempt};

  // The scratch is tied to the base frame it was computed for. A scratch left over from another
  // base frame is refused rather than reused.
  if (scratch.owner && *scratch.owner != state.base_frame) return inference("Preview scratch owner changed");
  scratch.owner = state.base_frame;
  if (!scratch.encoded) {
    if (!scratch.features) {
      auto features = gated(model_id_, *model_, attempt, [&](const ParakeetModel& model) {
        return model.preview_preprocess_controlled(samples, attempt->control);
      });
      if (!features) return tl::unexpected(std::move(features.error()));
      scratch.features = std::move(*features);
    }
    auto encoded = gated(model_id_, *model_, attempt, [&](const ParakeetModel& model) {
      return model.preview_encode_controlled(*scratch.features, attempt->control);
    });
    if (!encoded) return tl::unexpected(std::move(encoded.error()));
    scratch.encoded = std::move(*encoded);
    // Features are dropped once encoded. An attempt interrupted after preprocessing resumes at the
    // encoding stage.
    scratch.features.reset();
  }
  // The encoded window must cover the context plus the owned frames. For example, offset 80 with 8
  // owned frames needs at least 88 rows.
  if (scratch.encoded->rows < offset + owned) return inference("Invalid frame ownership");

  // The blank of this model family is fixed; a model whose vocabulary disagrees would have its
  // durations read from token logits, so it is refused instead.
  const std::int32_t blank = expected_blank(model_id_);
  if (const ParakeetModel* model = parakeet_of(*model_);
      model == nullptr || model->blank_id() != blank || model->vocab_size() != static_cast<std::size_t>(blank) + 1) {
    return inference(fmt::format("Preview blank id {} does not match the model's vocabulary", blank));
  }

  // The closure captures attempt by reference; it is used only during the decode call below.
  auto step = [this, &attempt](std::int32_t last_token, const PredictorState& predictor,
                               std::span<const float> frame) { return stage(attempt, last_token, predictor, frame); };
  auto decoded = orvane::onnx::parakeet::buffered_state::decode_owned_interval(
      state, owned, blank, attempt->control.cancelled_flag(),
      orvane::onnx::parakeet::buffered_state::OwnedWindow{*scratch.encoded, offset, step});
  if (!decoded) return tl::unexpected(std::move(decoded.error()));

  auto text = gated(model_id_, *model_, attempt, [&](const ParakeetModel& model) -> orvane::error::Result<std::string> {
    return model.preview_render(*decoded);
  });
  if (!text) return tl::unexpected(std::move(text.error()));
  // A cancellation raised after the last gated call still discards the result, so the worker
  // retries the job instead of publishing it.
  if (auto ok = attempt->control.check(); !ok) return tl::unexpected(std::move(ok.error()));
  return std::pair{std::move(*decoded), std::move(*text)};
}

}  // namespace voxmere::engine::parakeet_preview
