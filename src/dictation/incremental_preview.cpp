// The live preview of a dictation: for Parakeet models the preview worker fed with the dictation's
// 16 kHz audio, its texts passed to the partial sink from the worker's own thread; for Moonshine a
// second native stream with partial text.
#include <chrono>

#include "dictation/incremental.h"
#include "dictation/incremental_native.h"
#include "dictation/incremental_preview.h"

namespace voxmere::incremental::preview {
namespace {

using engine::parakeet_preview::worker::PreviewWindow;
using engine::parakeet_preview::worker::PreviewWorker;

class ParakeetPreview final : public Preview {
 public:
  explicit ParakeetPreview(std::unique_ptr<PreviewWorker> worker) : worker_(std::move(worker)) {}

  Result<void> feed(std::span<const float> samples16k) override {
    worker_->feed(samples16k);
    if (auto failure = worker_->failure()) return tl::make_unexpected(TranscriptionError::model(*failure));
    return {};
  }

 private:
  std::unique_ptr<PreviewWorker> worker_;
};

}  // namespace

Result<std::unique_ptr<Preview>> open_parakeet(const std::filesystem::path& model_dir, models::ModelId model_id,
                                               state::PartialSink sink) {
  auto texts = std::make_shared<const engine::parakeet_preview::worker::PreviewSink::element_type>(
      [sink = std::move(sink)](std::uint64_t, const engine::parakeet_preview::BufferedState&, const std::string& text,
                               double) { sink(state::PartialUpdate::live(text)); });
  auto worker = PreviewWorker::create(model_dir, model_id, PreviewWindow{}, std::chrono::steady_clock::now(),
                                      std::nullopt, std::move(texts));
  if (!worker) return tl::make_unexpected(std::move(worker.error()));
  return over_worker(std::move(*worker));
}

std::unique_ptr<Preview> over_worker(std::unique_ptr<PreviewWorker> worker) {
  return std::make_unique<ParakeetPreview>(std::move(worker));
}

Result<std::unique_ptr<Preview>> open(const std::filesystem::path& model_dir, models::ModelId model_id,
                                      state::PartialSink sink) {
  if (model_id == models::ModelId::MoonshineTinyEn) return open_native(model_dir, std::move(sink));
  return open_parakeet(model_dir, model_id, std::move(sink));
}

}  // namespace voxmere::incremental::preview
