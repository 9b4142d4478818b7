// The one-shot transcription of the command line's transcribe-file mode.
#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/model_cache.h"
#include "engine/moonshine.h"
#include "util/log.h"
#include "util/millis.h"

namespace voxmere::engine {

Result<std::string> transcribe(const std::filesystem::path& model_dir, models::ModelId model,
                               std::span<const float> samples) {
  const Instant t0 = std::chrono::steady_clock::now();
  double model_wait_ms = 0.0;
  double inference_ms = 0.0;
  Result<std::string> result = tl::make_unexpected(TranscriptionError::not_loaded("not run"));
  {
    // Released last, after the model lock and the model reference.
    auto permit = MODEL_ADMISSION[static_cast<std::size_t>(model)].enter_with_policy(true, nullptr, false);

    auto loaded = load_model_cached(model_dir, model);
    if (!loaded) return tl::make_unexpected(loaded.error());
    ModelRef ref = std::move(*loaded);
    std::lock_guard model_lock(ref->mutex);

    model_wait_ms = util::ms_since(t0);
    const Instant t1 = std::chrono::steady_clock::now();
    if (const auto* moonshine = model_as<moonshine::MoonshineTranscriber>(*ref)) {
      // The runtime's own error kinds reach the command line as they are.
      auto decoded = moonshine->transcribe(samples);
      if (decoded) {
        result = std::move(decoded->text);
      } else {
        result = tl::make_unexpected(decoded.error());
      }
    } else {
      auto decoded = ref->model->transcribe(samples, orvane::TranscribeParams{});
      if (decoded) {
        result = std::move(decoded->text);
      } else {
        result = tl::make_unexpected(TranscriptionError::not_loaded(
            fmt::format("Transcription inference failed: {}", decoded.error().to_string())));
      }
    }
    inference_ms = util::ms_since(t1);
  }
  // Written after the locks are released, so a stalled standard error holds nobody else up.
  if (result) log_timing("model_wait_ms={:.3f} inference_ms={:.3f}", model_wait_ms, inference_ms);
  return result;
}

}  // namespace voxmere::engine
