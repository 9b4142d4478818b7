#pragma once
// The dictation worker: a thread that, every 50 ms, takes what the microphone buffered, resamples it
// to 16 kHz and feeds the final-text recognition and the live preview; at stop it transcribes what is
// left and returns the final text.
//
// Two seams let other engines plug in: `Recognition` (the final text: voice-activity chunks through
// the model handle, or a native stream) and `preview::Preview` (live text for a calendar session; see
// incremental_preview.h). `open_native_recognition` builds the native one, which lives elsewhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/streaming.h"
#include "dictation/incremental_preview.h"
#include "dictation/state.h"
#include "orvane/speech_model.h"
#include "protocol/error.h"
#include "protocol/model_id.h"
#include "util/thread.h"

namespace voxmere::incremental {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The recogniser of the final text, fed 16 kHz mono pieces.
class Recognition {
 public:
  virtual ~Recognition() = default;
  // Feeds one piece; returns how many chunks were completed during the call.
  virtual Result<std::uint64_t> feed(const orvane::SpeechModel& model, std::span<const float> samples) = 0;
  // Feeds the flushed tail as the last piece and returns the final text.
  virtual Result<std::string> finish(const orvane::SpeechModel& model, std::span<const float> tail) = 0;
};

// Voice-activity chunks transcribed through the model handle (the Parakeet models).
Result<std::unique_ptr<Recognition>> open_chunked_recognition(const std::filesystem::path& model_dir);
// The native stream without partial text (Moonshine Tiny); `cancel` stops its waits.
Result<std::unique_ptr<Recognition>> open_native_recognition(const std::filesystem::path& model_dir,
                                                            CancelFlag cancel);

// The recognition state of one dictation: resampler, recognition and optional preview.
class Incremental {
 public:
  static Result<Incremental> create(std::uint32_t sample_rate, const std::filesystem::path& model_dir,
                                    models::ModelId model_id, CancelFlag cancel);
  // As create, then the preview; a preview that cannot start sends one failure to the sink and the
  // dictation goes on without it.
  static Result<Incremental> with_preview(std::uint32_t sample_rate, const std::filesystem::path& model_dir,
                                          models::ModelId model_id, CancelFlag cancel, state::PartialSink sink);
  // For tests and other engines: any recognition and preview.
  Incremental(audio::streaming::StreamingResampler resampler, std::unique_ptr<Recognition> recognition,
              std::unique_ptr<preview::Preview> preview, std::optional<state::PartialSink> sink);

  Incremental(Incremental&&) noexcept = default;
  Incremental& operator=(Incremental&&) noexcept = default;

  // Samples at the capture rate.
  Result<void> feed(const orvane::SpeechModel& model, std::span<const float> samples);
  Result<std::string> finish(const orvane::SpeechModel& model);
  void stop_preview();

  bool has_preview() const { return preview_ != nullptr; }
  std::uint64_t completed_chunks() const { return completed_chunks_; }

 private:
  audio::streaming::StreamingResampler resampler_;
  std::unique_ptr<Recognition> recognition_;
  std::unique_ptr<preview::Preview> preview_;
  std::optional<state::PartialSink> sink_;
  std::chrono::steady_clock::duration resampling_time_{};
  std::uint64_t completed_chunks_ = 0;
};

// The handle's and the worker's shared signal.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  bool finish_requested = false;
  bool abort_requested = false;
};

// Builds the worker's recognition state on its thread (replaceable for tests).
using IncrementalBuilder = std::function<Result<Incremental>(CancelFlag cancel, std::optional<state::PartialSink> sink)>;

// The running dictation worker. Dropping it while it runs aborts the worker without waiting.
class DictationHandle final : public state::DictationWorker {
 public:
  static constexpr std::chrono::milliseconds kWakePeriod{50};

  // Starts the worker for the selected model with an interactive model handle.
  static std::unique_ptr<DictationHandle> spawn_with_preview(std::shared_ptr<audio::SharedSampleBuffer> samples,
                                                             std::uint32_t sample_rate,
                                                             const std::filesystem::path& model_dir,
                                                             models::ModelId model_id,
                                                             std::optional<state::PartialSink> sink);
  // The same with a given model and builder.
  static std::unique_ptr<DictationHandle> spawn(std::shared_ptr<audio::SharedSampleBuffer> samples,
                                                std::shared_ptr<const orvane::SpeechModel> model, CancelFlag cancel,
                                                IncrementalBuilder build, std::optional<state::PartialSink> sink);

  ~DictationHandle() override;
  DictationHandle(const DictationHandle&) = delete;
  DictationHandle& operator=(const DictationHandle&) = delete;

  bool thread_finished() const override;
  // Asks the worker to finish, joins it and returns its final text.
  Result<std::string> finish() override;
  std::shared_ptr<std::atomic<bool>> cancel_flag() const override { return cancel_; }

 private:
  struct Outcome;
  DictationHandle(std::shared_ptr<Signal> signal, CancelFlag cancel, std::shared_ptr<Outcome> outcome,
                  util::ThreadHandle thread);

  std::shared_ptr<Signal> signal_;
  CancelFlag cancel_;
  std::shared_ptr<Outcome> outcome_;
  std::optional<util::ThreadHandle> join_;
};

// "silero_vad_v4.onnx" beside the running executable when there is one, else the verified copy
// under the model directory (downloaded when missing or damaged).
Result<std::filesystem::path> prepare_vad(const std::filesystem::path& model_dir);

}  // namespace voxmere::incremental
