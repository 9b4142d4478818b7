#pragma once
// The live preview of a dictation: the seam through which partial text reaches the partial sink.

#include <filesystem>
#include <memory>
#include <span>

#include "dictation/state.h"
#include "engine/parakeet_preview/worker.h"
#include "protocol/error.h"
#include "protocol/model_id.h"

namespace voxmere::incremental::preview {

// Live text of the utterance so far, delivered to the partial sink.
class Preview {
 public:
  // Dropping a preview stops it.
  virtual ~Preview() = default;
  // Hands 16 kHz samples to the preview; an error means it stopped working.
  virtual Result<void> feed(std::span<const float> samples16k) = 0;
};

// Starts the preview of the model (texts go to `sink` as live updates).
Result<std::unique_ptr<Preview>> open(const std::filesystem::path& model_dir, models::ModelId model_id,
                                      state::PartialSink sink);
// The Parakeet models' preview worker.
Result<std::unique_ptr<Preview>> open_parakeet(const std::filesystem::path& model_dir, models::ModelId model_id,
                                               state::PartialSink sink);
// The preview over a running worker (whose own sink delivers its texts): a failure of the worker,
// a thrown one included, is the preview's failure at the next feed.
std::unique_ptr<Preview> over_worker(std::unique_ptr<engine::parakeet_preview::worker::PreviewWorker> worker);

}  // namespace voxmere::incremental::preview
