/*
 * Drives one Moonshine runtime stream per dictation. with_partials waits at the model's gate,
 * loads the model through the cache, takes a lease on it and creates a runtime stream under the
 * model lock. feed buffers samples in pending_ and pushes each full piece of kPieceSamples,
 * reading the text back after it; one gate permit and one model lock cover the whole call. The
 * destructor frees the stream under the same lock, then drops the lease and the model. Timings
 * gathered during a call are logged only once the permit and the lock are released.
 */
#include "engine/native_stream.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/admission.h"
#include "util/log.h"
#include "util/millis.h"

namespace voxmere::engine::native_stream {
namespace {

using moonshine::MoonshineTranscriber;
using Clock = std::chrono::steady_clock;

constexpr models::ModelId kModel = models::ModelId::MoonshineTinyEn;

// Indexes the admission table by the enum value, as the one-shot transcription does, so streams
// and file transcriptions of this model wait at the same gate.
admission::Admission& gate() { return MODEL_ADMISSION[static_cast<std::size_t>(kModel)]; }

using util::ms;

// Cancellation is reported with the "busy" error kind, both for an empty permit and for a raised
// cancel flag.
tl::unexpected<TranscriptionError> cancelled() {
  return tl::make_unexpected(TranscriptionError::busy("Dictation cancelled"));
}

// The cache holds every model through the speech-model interface; streaming is Moonshine's own.
Result<MoonshineTranscriber*> transcriber_of(LockedModel& model) {
  auto* transcriber = model_as<MoonshineTranscriber>(model);
  if (!transcriber) {
    return tl::make_unexpected(TranscriptionError::model("Model moonshine-tiny-en is not a Moonshine transcriber"));
  }
  return transcriber;
}

// The same partials_ value is passed on every call, so the stream id is always used with the
// decoder instance it was created on.
Result<MoonshineTranscriber*> decoder_of(LockedModel& model, bool partials) {
  auto transcriber = transcriber_of(model);
  if (!transcriber) return transcriber;
  return (*transcriber)->stream_decoder(partials);
}

}  // namespace

NativeStream::NativeStream(ModelRef model, Lease lease, std::shared_ptr<std::atomic<bool>> cancel,
                           std::int32_t stream, bool partials)
    : model_(std::move(model)), lease_(std::move(lease)), cancel_(std::move(cancel)), stream_(stream),
      partials_(partials) {
  // Each insert takes at most the space left up to kPieceSamples, so this reservation is never
  // outgrown.
  pending_.reserve(kPieceSamples);
}

Result<NativeStream> NativeStream::with_partials(const std::filesystem::path& model_dir,
                                                 std::shared_ptr<std::atomic<bool>> cancel, bool partials) {
  const auto t0 = Clock::now();
  // An empty permit means the wait was given up, and it is reported as a cancellation.
  auto permit = gate().enter_with_policy(true, cancel.get(), false);
  if (!permit) return cancelled();

  auto loaded = load_model_cached(model_dir, kModel);
  if (!loaded) return tl::make_unexpected(loaded.error());
  ModelRef model = std::move(*loaded);
  Lease lease;
  {
    // The lease is taken under the cache mutex, as the cache's own users do. While the stream
    // holds it, idle eviction cannot drop the model.
    std::lock_guard cache_lock(MODEL_CACHE.mutex);
    lease = MODEL_CACHE.cache.lease(kModel);
  }

  std::int32_t stream = 0;
  {
    std::lock_guard model_lock(model->mutex);
    auto decoder = decoder_of(*model, partials);
    // On the early returns below, no stream was created; the lease and the model reference are
    // released by their destructors.
    if (!decoder) return tl::make_unexpected(decoder.error());
    auto created = moonshine::streaming::create_stream(**decoder);
    if (!created) return tl::make_unexpected(created.error());
    stream = *created;
  }
  // The measured time covers the gate wait, the model load and the stream creation.
  const auto prepare = Clock::now() - t0;
  // Logged once the gate is free again, as every line of the stream.
  permit.reset();
  log_timing("native_stream_prepare_ms={:.3f}", ms(prepare));
  return NativeStream(std::move(model), std::move(lease), std::move(cancel), stream, partials);
}

NativeStream::~NativeStream() {
  if (!model_) return;  // moved from
  {
    std::lock_guard model_lock(model_->mutex);
    if (auto decoder = decoder_of(*model_, partials_)) moonshine::streaming::free_stream(**decoder, stream_);
  }
  // The order matters: the runtime stream is freed first, then the lease is released, and the
  // model reference is dropped last.
  lease_.reset();
  model_.reset();
}

Result<std::optional<std::string>> NativeStream::feed(std::span<const float> samples, bool finish) {
  // finished_ is set by a finishing call, so any feed after it fails with "busy".
  if (finished_) return tl::make_unexpected(TranscriptionError::busy("Speech stream already finalized"));
  std::vector<PieceTiming> timings;
  auto result = feed_admitted(samples, finish, timings);
  // The gate and the model lock are released by now: a slow standard error never holds them.
  for (const auto& t : timings) {
    log_timing("interactive=true native_stream=true model_wait_ms={:.3f} inference_ms={:.3f}", ms(t.model_wait),
               ms(t.inference));
  }
  return result;
}

Result<std::optional<std::string>> NativeStream::feed_admitted(std::span<const float> samples, bool finish,
                                                               std::vector<PieceTiming>& timings) {
  // Held until this call returns, after the model lock.
  auto permit = gate().enter_with_policy(true, cancel_.get(), false);
  if (!permit) return cancelled();
  // The gate wait is measured once per call and recorded against every piece pushed during that
  // call.
  const std::chrono::nanoseconds model_wait = permit->waited();

  std::lock_guard model_lock(model_->mutex);
  auto decoder = decoder_of(*model_, partials_);
  if (!decoder) return tl::make_unexpected(decoder.error());

  std::optional<std::string> latest;
  while (!samples.empty()) {
    // On cancellation, samples already copied into pending_ stay there.
    if (cancel_ && cancel_->load()) return cancelled();
    // A full buffer is flushed only once more samples arrive. Feeding exactly 8000 samples into an
    // empty stream pushes nothing; the next call with 100 samples first pushes those 8000, then
    // buffers the 100.
    if (pending_.size() == kPieceSamples) {
      auto text = flush(**decoder, false, model_wait, timings);
      if (!text) return tl::make_unexpected(text.error());
      latest = std::move(*text);
    }
    const std::size_t take = std::min(kPieceSamples - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
  }
  // The final flush pushes whatever remains. When nothing is pending, it only asks the runtime for
  // the final result.
  if (finish) {
    finished_ = true;
    auto text = flush(**decoder, true, model_wait, timings);
    if (!text) return tl::make_unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  // Without partial text, the call returns no text even when pieces were pushed.
  if (!partials_) return std::optional<std::string>();
  return latest;
}

Result<std::string> NativeStream::flush(const MoonshineTranscriber& decoder, bool final,
                                        std::chrono::nanoseconds model_wait, std::vector<PieceTiming>& timings) {
  // An empty buffer skips adding audio but still reads the result, which the final read relies on.
  if (!pending_.empty()) {
    auto added = moonshine::streaming::add_stream_audio(decoder, stream_, pending_);
    if (!added) return tl::make_unexpected(added.error());
  }
  pending_.clear();
  // The inference time covers only the result read, not the audio push.
  const auto t0 = Clock::now();
  auto result = moonshine::streaming::update_stream_result(decoder, stream_, final);
  if (!result) return tl::make_unexpected(result.error());
  timings.push_back({model_wait, Clock::now() - t0});
  return std::move(result->text);
}

}  // namespace voxmere::engine::native_stream
