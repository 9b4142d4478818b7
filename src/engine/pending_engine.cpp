// The engine's entry points until the model cache lands; this file goes when it does.
#include "engine/engine.h"

namespace voxmere::engine {

Result<void> load_model(const std::filesystem::path&, models::ModelId) {
  return tl::make_unexpected(TranscriptionError::model("model loading is not available in this build"));
}
Result<void> unload_model(models::ModelId) { return {}; }
void set_interactive_model(models::ModelId) {}
bool moonshine_runtime_available() { return false; }
void spawn_idle_eviction() {}
Result<std::string> transcribe(const std::filesystem::path&, models::ModelId, std::span<const float>) {
  return tl::make_unexpected(TranscriptionError::model("transcribe-file is not available in this build"));
}

}  // namespace voxmere::engine
