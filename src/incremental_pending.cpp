// The Parakeet live preview is not part of this build yet: it cannot be started (the dictation then
// reports one "partial-error" and still delivers its final text). It goes when its engine arrives.
#include "incremental.h"
#include "incremental_native.h"

namespace voxmere::incremental {

Result<std::unique_ptr<preview::Preview>> preview::open(const std::filesystem::path& model_dir,
                                                        models::ModelId model_id, state::PartialSink sink) {
  if (model_id == models::ModelId::MoonshineTinyEn) return open_native(model_dir, std::move(sink));
  return tl::make_unexpected(TranscriptionError::model("Live preview is not available in this build"));
}

}  // namespace voxmere::incremental
