/*
 * Fits NativeStream into the dictation's two seams. The Recognition reads text only from the
 * final, flushed feed. The Preview forwards each text a non-final feed returns to the partial
 * sink. Both streams come from with_partials: the recognition passes false as its third argument
 * and the preview passes true.
 */
#include "dictation/incremental_native.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/native_stream.h"

namespace voxmere::incremental {
namespace {

using engine::native_stream::NativeStream;

// The final text: a stream without partial text, fed as the samples come and read once at the end.
class NativeRecognition final : public Recognition {
 public:
  explicit NativeRecognition(NativeStream stream) : stream_(std::move(stream)) {}

  Result<std::uint64_t> feed(const orvane::SpeechModel&, std::span<const float> samples) override {
    auto fed = stream_.feed(samples, false);
    if (!fed) return tl::make_unexpected(fed.error());
    // A native stream never reports completed chunks, and any text from a non-final feed is
    // dropped here.
    return 0;
  }
  Result<std::string> finish(const orvane::SpeechModel&, std::span<const float> tail) override {
    auto text = stream_.feed(tail, true);
    if (!text) return tl::make_unexpected(text.error());
    // A final feed that yields no text gives an empty string, not an error.
    return text->value_or(std::string());
  }

 private:
  NativeStream stream_;
};

class NativePreview final : public preview::Preview {
 public:
  NativePreview(NativeStream stream, state::PartialSink sink) : stream_(std::move(stream)), sink_(std::move(sink)) {}

  Result<void> feed(std::span<const float> samples16k) override {
    auto text = stream_.feed(samples16k, false);
    if (!text) return tl::make_unexpected(text.error());
    // A feed that returns no text sends nothing; each text it does return becomes one live update.
    if (*text) sink_(state::PartialUpdate::live(**text));
    return {};
  }

 private:
  NativeStream stream_;
  state::PartialSink sink_;
};

}  // namespace

Result<std::unique_ptr<Recognition>> open_native_recognition(const std::filesystem::path& model_dir,
                                                            CancelFlag cancel) {
  auto stream = NativeStream::with_partials(model_dir, std::move(cancel), false);
  if (!stream) return tl::make_unexpected(stream.error());
  return std::unique_ptr<Recognition>(std::make_unique<NativeRecognition>(std::move(*stream)));
}

Result<std::unique_ptr<preview::Preview>> preview::open_native(const std::filesystem::path& model_dir,
                                                               state::PartialSink sink) {
  // The preview's own flag: cancelling the dictation ends the preview by dropping it, not by this.
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto stream = NativeStream::with_partials(model_dir, std::move(never), true);
  if (!stream) return tl::make_unexpected(stream.error());
  return std::unique_ptr<Preview>(std::make_unique<NativePreview>(std::move(*stream), std::move(sink)));
}

}  // namespace voxmere::incremental
