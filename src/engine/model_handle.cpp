// SharedModelHandle: the speech-model interface over a leased, cached model, run under admission.
#include <array>
#include <string_view>

#include "engine/model_cache.h"
#include "util/log.h"
#include "util/millis.h"

namespace voxmere::engine {
namespace {

using orvane::error::TranscribeError;

constexpr std::array<std::string_view, 1> kEnglish{"en"};

using util::ms_since;

}  // namespace

SharedModelHandle SharedModelHandle::create(const std::filesystem::path& model_dir, models::ModelId model_id) {
  std::lock_guard lock(MODEL_CACHE.mutex);
  return SharedModelHandle(model_dir, MODEL_CACHE.cache.lease(model_id), model_id);
}

orvane::ModelCapabilities SharedModelHandle::capabilities() const {
  orvane::ModelCapabilities caps;
  if (models::is_parakeet(model_id)) {
    caps.display_name = "Parakeet";
    caps.engine_id = "parakeet";
    caps.supports_timestamps = true;
  } else {
    caps.display_name = "Moonshine Tiny";
    caps.engine_id = "moonshine";
    caps.supports_timestamps = false;
  }
  caps.languages = kEnglish;
  caps.sample_rate = 16000;
  return caps;
}

std::uint32_t SharedModelHandle::default_leading_silence_ms() const {
  return models::is_parakeet(model_id) ? orvane::onnx::parakeet::ParakeetModel::LEADING_SILENCE_MS : 0;
}

orvane::TranscribeResult SharedModelHandle::transcribe_raw(std::span<const float> samples,
                                                           const orvane::TranscribeParams& params) const {
  const bool interactive = admission == AdmissionClass::Interactive;
  if (interactive && samples.size() < kMinInteractiveSamples) return orvane::TranscriptionResult{};

  const Instant t0 = std::chrono::steady_clock::now();
  // Declared in acquisition order so that they are released in reverse: model lock, model
  // reference, model permit, background permit.
  std::optional<admission::Permit> background;
  if (!interactive) {
    background = BACKGROUND_ADMISSION.enter_with_policy(false, nullptr, admission == AdmissionClass::Deferred);
  }
  auto permit = MODEL_ADMISSION[static_cast<std::size_t>(model_id)].enter_with_policy(interactive, cancel.get(), false);
  if (!permit) return orvane::error::fail(TranscribeError::config("Dictation cancelled"));

  auto loaded = load_model_cached(model_dir, model_id);
  if (!loaded) return orvane::error::fail(TranscribeError::config(loaded.error().message));
  ModelRef model = std::move(*loaded);
  std::unique_lock model_lock(model->mutex);

  const double model_wait_ms = ms_since(t0);
  const Instant t1 = std::chrono::steady_clock::now();
  // Interactive runs take the model's own leading silence and no options; the others run exactly
  // the samples given with the caller's options.
  orvane::TranscribeResult result = interactive ? model->model->transcribe(samples, orvane::TranscribeParams{})
                                                : model->model->transcribe_raw(samples, params);
  const double inference_ms = ms_since(t1);

  // Logged only once every lock and permit is released: a host that does not read standard error
  // must stall this caller alone, never every inference behind it.
  model_lock.unlock();
  model.reset();
  permit.reset();
  background.reset();
  log_timing("interactive={} model_wait_ms={:.3f} inference_ms={:.3f}", interactive ? "true" : "false", model_wait_ms,
             inference_ms);
  return result;
}

}  // namespace voxmere::engine
