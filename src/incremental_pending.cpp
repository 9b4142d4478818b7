// The native stream is not part of this build yet: the native recognition answers the runtime's own
// error, and a Moonshine preview cannot be started (the dictation then reports one "partial-error" and
// still delivers its final text).
#include "engine/moonshine_runtime.h"
#include "incremental.h"

namespace voxmere::incremental {

Result<std::unique_ptr<Recognition>> open_native_recognition(const std::filesystem::path&, CancelFlag) {
  if (auto probed = engine::moonshine::probe_runtime(); !probed) return tl::make_unexpected(probed.error());
  return tl::make_unexpected(TranscriptionError::not_loaded("Moonshine streaming is not available in this build"));
}

Result<std::unique_ptr<preview::Preview>> preview::open(const std::filesystem::path& model_dir,
                                                        models::ModelId model_id, state::PartialSink sink) {
  if (model_id != models::ModelId::MoonshineTinyEn) return open_parakeet(model_dir, model_id, std::move(sink));
  return tl::make_unexpected(TranscriptionError::model("Live preview is not available in this build"));
}

}  // namespace voxmere::incremental
