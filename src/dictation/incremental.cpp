/*
 * Runs a dictation's recognition on a thread of its own. The handle spawns a worker that builds an
 * Incremental on that thread; then, every wake period, the worker swaps out what the shared sample
 * buffer collected, resamples it, passes it to the optional preview and the final-text
 * recognition, and on finish flushes the resampler and returns the text. Handle and worker share a
 * Signal, a cancel flag and an Outcome slot, all held by shared_ptr, so the worker may outlive the
 * handle. Moonshine Tiny uses the native recognition and every other model the voice-activity
 * chunker.
 */
#include "dictation/incremental.h"

#include <cstdlib>
#include <limits>

#include "engine/admission.h"
#include "engine/model_cache.h"
#include "models/vad_model.h"
#include "orvane/transcriber/vad_chunked.h"
#include "orvane/vad/silero.h"
#include "orvane/vad/smoothed.h"
#include "util/executable.h"
#include "util/log.h"
#include "util/millis.h"

namespace voxmere::incremental {
namespace {

using Clock = std::chrono::steady_clock;

using util::ms;

// Any library transcription error becomes a model error carrying the library's message text.
TranscriptionError library_error(const orvane::error::TranscribeError& error) {
  return TranscriptionError::model(error.to_string());
}

// Adapts the voice-activity chunker to Recognition: feed reports only how many chunks the chunker
// completed, and finish feeds the tail before merging.
class ChunkedRecognition final : public Recognition {
 public:
  explicit ChunkedRecognition(orvane::transcriber::vad_chunked::VadChunked chunker) : chunker_(std::move(chunker)) {}

  Result<std::uint64_t> feed(const orvane::SpeechModel& model, std::span<const float> samples) override {
    auto done = chunker_.feed(model, samples);
    if (!done) return tl::make_unexpected(library_error(done.error()));
    // Only the count of completed chunks reaches Incremental, which adds it to completed_chunks_
    // for the timing log.
    return done->size();
  }

  Result<std::string> finish(const orvane::SpeechModel& model, std::span<const float> tail) override {
    // The tail goes in before finish so the flushed resampler samples reach the chunker before it
    // merges; a failing feed returns without finishing.
    if (auto fed = chunker_.feed(model, tail); !fed) return tl::make_unexpected(library_error(fed.error()));
    auto merged = chunker_.finish(model);
    if (!merged) return tl::make_unexpected(library_error(merged.error()));
    return std::move(merged->text);
  }

 private:
  orvane::transcriber::vad_chunked::VadChunked chunker_;
};

// Builds the recognition state on the worker thread and returns its error if that fails. It then
// loops: wait up to kWakePeriod unless finish or abort is already flagged, check for abort, take
// the buffered samples and feed them. A finish request still feeds the samples taken on that last
// pass before finishing, so audio buffered up to the request is kept.
Result<std::string> run_worker(Signal& signal, const std::atomic<bool>& cancel, audio::SharedSampleBuffer& buffer,
                               const orvane::SpeechModel& model, const IncrementalBuilder& build,
                               std::optional<state::PartialSink> sink, const CancelFlag& cancel_flag) {
  auto built = build(cancel_flag, std::move(sink));
  if (!built) return tl::make_unexpected(built.error());
  Incremental incremental = std::move(*built);
  std::vector<float> taken;
  for (;;) {
    bool finishing;
    {
      std::unique_lock lock(signal.mutex);
      if (!signal.finish_requested && !signal.abort_requested) {
        signal.cv.wait_for(lock, DictationHandle::kWakePeriod);
      }
      // An abort or a raised cancel flag ends the worker with an empty text, not an error, even
      // when a finish was also requested.
      if (signal.abort_requested || cancel.load()) return std::string();
      // Read under the lock; a finish requested after this read is seen on the next pass, which
      // then skips the wait.
      finishing = signal.finish_requested;
    }
    // The preview is released before the last feed, so the final samples and finish go only to the
    // recognition.
    if (finishing) incremental.stop_preview();
    // Clearing before the swap hands the buffer back an empty vector that keeps the capacity of
    // the previous take.
    taken.clear();
    {
      // Swap, never copy, under the buffer's lock; both vectors keep their capacity.
      std::lock_guard lock(buffer.mutex);
      taken.swap(buffer.samples);
    }
    if (auto fed = incremental.feed(model, taken); !fed) return tl::make_unexpected(fed.error());
    // Whatever Incremental::finish gives, text or error, becomes the worker's outcome.
    if (finishing) return incremental.finish(model);
  }
}

}  // namespace

// Finds the VAD file and loads its model, then wraps a Silero detector in a SmoothedVad inside a
// VadChunked. The config has smart_split off, min_chunk_secs 0, an infinite max_chunk_secs and no
// padding; chunk texts are joined with a single space.
Result<std::unique_ptr<Recognition>> open_chunked_recognition(const std::filesystem::path& model_dir) {
  auto path = prepare_vad(model_dir);
  if (!path) return tl::make_unexpected(path.error());
  // The loaded model's session, shared with earlier dictations and meetings; this detector's state
  // starts fresh.
  auto model = vad_model::loaded_vad_model(*path);
  if (!model) return tl::make_unexpected(library_error(model.error()));
  orvane::transcriber::vad_chunked::VadChunkedConfig config;
  config.separator = " ";
  config.smart_split = false;
  config.min_chunk_secs = 0.0f;
  config.max_chunk_secs = std::numeric_limits<float>::infinity();
  config.padding_secs = 0.0f;
  auto smoothed = std::make_unique<orvane::vad::SmoothedVad>(
      std::make_unique<orvane::vad::silero::SileroVad>(orvane::vad::silero::SileroVad::create(std::move(*model), 0.3f)),
      2, 15, 15);
  return std::make_unique<ChunkedRecognition>(
      orvane::transcriber::vad_chunked::VadChunked(std::move(smoothed), std::move(config)));
}

Incremental::Incremental(audio::streaming::StreamingResampler resampler, std::unique_ptr<Recognition> recognition,
                         std::unique_ptr<preview::Preview> preview, std::optional<state::PartialSink> sink)
    : resampler_(std::move(resampler)),
      recognition_(std::move(recognition)),
      preview_(std::move(preview)),
      sink_(std::move(sink)) {}

// The resampler comes first, then the recognition. Moonshine Tiny gets the native stream, which
// takes the cancel flag; any other model gets the chunked path, which does not use it. The result
// has neither preview nor sink.
Result<Incremental> Incremental::create(std::uint32_t sample_rate, const std::filesystem::path& model_dir,
                                        models::ModelId model_id, CancelFlag cancel) {
  auto resampler = audio::streaming::StreamingResampler::create(sample_rate);
  if (!resampler) return tl::make_unexpected(resampler.error());
  auto recognition = model_id == models::ModelId::MoonshineTinyEn
                         ? open_native_recognition(model_dir, std::move(cancel))
                         : open_chunked_recognition(model_dir);
  if (!recognition) return tl::make_unexpected(recognition.error());
  return Incremental(std::move(*resampler), std::move(*recognition), nullptr, std::nullopt);
}

Result<Incremental> Incremental::with_preview(std::uint32_t sample_rate, const std::filesystem::path& model_dir,
                                              models::ModelId model_id, CancelFlag cancel, state::PartialSink sink) {
  auto built = create(sample_rate, model_dir, model_id, std::move(cancel));
  // A failed build is returned as it is, and no preview is tried.
  if (!built) return built;
  // open takes a copy of the sink, so the same sink can still be moved into sink_ below, whether
  // or not the preview started.
  auto started = preview::open(model_dir, model_id, sink);
  if (started) {
    built->preview_ = std::move(*started);
  } else {
    sink(state::PartialUpdate::failed(started.error().message));
  }
  built->sink_ = std::move(sink);
  return built;
}

// Resamples with flushing off and times only the resampling. The preview gets the samples before
// the recognition. A preview error drops the preview and sends one Failed update, but the feed
// still succeeds; only resampler or recognition errors fail it.
Result<void> Incremental::feed(const orvane::SpeechModel& model, std::span<const float> samples) {
  const auto t0 = Clock::now();
  auto resampled = resampler_.feed(samples, false);
  resampling_time_ += Clock::now() - t0;
  if (!resampled) return tl::make_unexpected(resampled.error());
  if (preview_) {
    if (auto previewed = preview_->feed(*resampled); !previewed) {
      stop_preview();
      if (sink_) (*sink_)(state::PartialUpdate::failed(previewed.error().message));
    }
  }
  auto completed = recognition_->feed(model, *resampled);
  if (!completed) return tl::make_unexpected(completed.error());
  completed_chunks_ += *completed;
  return {};
}

Result<std::string> Incremental::finish(const orvane::SpeechModel& model) {
  stop_preview();
  const auto t0 = Clock::now();
  // An empty span with the flush flag set drains the samples the resampler still holds; that tail
  // is the recognition's last piece.
  auto flushed = resampler_.feed({}, true);
  resampling_time_ += Clock::now() - t0;
  if (!flushed) return tl::make_unexpected(flushed.error());
  auto text = recognition_->finish(model, *flushed);
  // A failing finish returns before the timing log, so the log is written only on success.
  if (!text) return text;
  log_timing("resampling_ms={:.3f} completed_chunks={}", ms(resampling_time_), completed_chunks_);
  return text;
}

// Does nothing without a preview, so repeated calls are harmless; the release itself is timed and
// logged.
void Incremental::stop_preview() {
  if (!preview_) return;
  const auto t0 = Clock::now();
  preview_.reset();
  log_timing("preview_release_ms={:.3f}", ms(Clock::now() - t0));
}

// Written only by the worker thread and read by finish after the join, which orders the write
// before the read; it stays empty if the body never reached the assignment.
struct DictationHandle::Outcome {
  std::optional<Result<std::string>> result;
};

DictationHandle::DictationHandle(std::shared_ptr<Signal> signal, CancelFlag cancel, std::shared_ptr<Outcome> outcome,
                                 util::ThreadHandle thread)
    : signal_(std::move(signal)), cancel_(std::move(cancel)), outcome_(std::move(outcome)), join_(std::move(thread)) {}

std::unique_ptr<DictationHandle> DictationHandle::spawn_with_preview(std::shared_ptr<audio::SharedSampleBuffer> samples,
                                                                     std::uint32_t sample_rate,
                                                                     const std::filesystem::path& model_dir,
                                                                     models::ModelId model_id,
                                                                     std::optional<state::PartialSink> sink) {
  // One flag is shared by the model handle, the worker and the returned handle, so raising it
  // reaches all three.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto handle = engine::SharedModelHandle::create(model_dir, model_id);
  handle.admission = engine::AdmissionClass::Interactive;
  handle.cancel = cancel;
  auto model = std::make_shared<const engine::SharedModelHandle>(std::move(handle));
  // Captures copies of the rate, directory and model, because it runs later on the worker thread;
  // it picks with_preview only when a sink is given.
  IncrementalBuilder build = [sample_rate, model_dir, model_id](CancelFlag cancel,
                                                                 std::optional<state::PartialSink> sink) {
    if (sink) return Incremental::with_preview(sample_rate, model_dir, model_id, std::move(cancel), std::move(*sink));
    return Incremental::create(sample_rate, model_dir, model_id, std::move(cancel));
  };
  return spawn(std::move(samples), std::move(model), std::move(cancel), std::move(build), std::move(sink));
}

std::unique_ptr<DictationHandle> DictationHandle::spawn(std::shared_ptr<audio::SharedSampleBuffer> samples,
                                                        std::shared_ptr<const orvane::SpeechModel> model,
                                                        CancelFlag cancel, IncrementalBuilder build,
                                                        std::optional<state::PartialSink> sink) {
  auto signal = std::make_shared<Signal>();
  auto outcome = std::make_shared<Outcome>();
  // Raised before the thread starts and lowered by the SessionCount guard below when the thread
  // body leaves its scope.
  engine::admission::INTERACTIVE_SESSIONS.fetch_add(1);
  // The body shares ownership of everything it touches: a handle that gave up waiting for it may be
  // long gone when it ends.
  auto started = util::spawn_thread(
      "", [signal, cancel, samples = std::move(samples), model = std::move(model), build = std::move(build),
           sink = std::move(sink), outcome]() mutable {
        struct SessionCount {
          ~SessionCount() { engine::admission::INTERACTIVE_SESSIONS.fetch_sub(1); }
        } counted;
        outcome->result = run_worker(*signal, *cancel, *samples, *model, build, std::move(sink), cancel);
      });
  if (!started) {
    util::exit_spawn_failed(started.error());
  }
  return std::unique_ptr<DictationHandle>(
      new DictationHandle(std::move(signal), std::move(cancel), std::move(outcome), std::move(*started)));
}

// Does nothing after finish, which clears join_. Otherwise it raises cancel and abort, wakes the
// worker and returns at once. The worker sees the abort at its next check and stores an empty text
// in the Outcome it still shares.
DictationHandle::~DictationHandle() {
  if (!join_) return;
  cancel_->store(true, std::memory_order_seq_cst);
  {
    std::lock_guard lock(signal_->mutex);
    signal_->abort_requested = true;
  }
  signal_->cv.notify_one();
  // The thread handle detaches as it goes; the worker ends on its own.
}

// False once finish has taken the thread; otherwise true as soon as the worker body has ended,
// whatever its result.
bool DictationHandle::thread_finished() const { return join_ && join_->finished(); }

// Flags finish before the join so the worker stops waiting. join_ is cleared before joining, so
// the join happens once and a second call or the destructor finds no thread. A failed join or an
// empty Outcome both give the same model error.
Result<std::string> DictationHandle::finish() {
  {
    std::lock_guard lock(signal_->mutex);
    signal_->finish_requested = true;
  }
  signal_->cv.notify_one();
  if (!join_) return tl::make_unexpected(TranscriptionError::model("Dictation worker panicked"));
  util::ThreadHandle thread = std::move(*join_);
  join_.reset();
  if (!thread.join() || !outcome_->result) {
    return tl::make_unexpected(TranscriptionError::model("Dictation worker panicked"));
  }
  return std::move(*outcome_->result);
}

// is_regular_file takes an error_code, so a failed check counts as "not there" and falls through
// to the model directory instead of throwing.
Result<std::filesystem::path> prepare_vad(const std::filesystem::path& model_dir) {
  if (auto exe = util::executable_path()) {
    std::error_code ec;
    auto beside = exe->parent_path() / "silero_vad_v4.onnx";
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  return vad_model::ensure_vad_model(model_dir);
}

}  // namespace voxmere::incremental
