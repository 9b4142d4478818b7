#pragma once
// The live-preview worker of a Parakeet dictation: keeps the last 14 s of 16 kHz audio in a ring and,
// on a thread of its own, decodes one fixed step of encoder frames after another with left context
// and look-ahead, handing the text so far to a sink. Competing transcriptions cancel a running step,
// which is then retried from the intermediate results it already had.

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

#include "engine/parakeet_preview.h"
#include "protocol/error.h"
#include "protocol/model_id.h"
#include "util/thread.h"

namespace voxmere::engine::parakeet_preview::worker {

inline constexpr std::uint64_t kRingSamples = 224000;
inline constexpr std::uint64_t kFrameSamples = 1280;

// Window geometry in encoder frames.
struct PreviewWindow {
  std::uint64_t left = 80;
  std::uint64_t step = 8;
  std::uint64_t right = 8;
};

// Called with (revision, state, text, seconds since the preview started), under the worker's lock.
using PreviewSink = std::shared_ptr<const std::function<void(std::uint64_t, const BufferedState&, const std::string&,
                                                             double)>>;

// One job.
struct Window {
  std::uint64_t owned = 0;
  PreviewScratch scratch;
  std::vector<float> samples;
  std::uint64_t offset = 0;
};

struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Window> job;
  BufferedState state;
  std::optional<std::string> failure;
  std::vector<float> ring = std::vector<float>(kRingSamples, 0.0f);
  std::uint64_t written = 0;
  std::shared_ptr<PreviewAttempt> active_control;
  std::uint64_t revision = 0;
  bool queued = false;
  bool closed = false;

  // Makes the next job when its audio is there; called with `mutex` held.
  void schedule(const PreviewWindow& window);
};

class PreviewWorker {
 public:
  // Loads the model through the cache with an Interactive lease, then starts the thread.
  static Result<std::unique_ptr<PreviewWorker>> create(const std::filesystem::path& model_dir,
                                                       models::ModelId model_id, PreviewWindow window,
                                                       std::chrono::steady_clock::time_point started_at,
                                                       std::optional<PreviewObserver> observer, PreviewSink sink);
  // The same over any runner (tests drive the worker with a scripted one).
  static std::unique_ptr<PreviewWorker> start(std::unique_ptr<PreviewRunner> runner, BufferedState initial,
                                              PreviewWindow window, std::chrono::steady_clock::time_point started_at,
                                              std::optional<PreviewObserver> observer, PreviewSink sink);

  PreviewWorker(const PreviewWorker&) = delete;
  PreviewWorker& operator=(const PreviewWorker&) = delete;
  // Closes, cancels the running step and waits for the thread.
  ~PreviewWorker();

  // Appends 16 kHz samples; returns as soon as they are in the ring. Ignored after a failure or close.
  void feed(std::span<const float> samples);
  std::optional<std::string> failure() const;

  // For tests and diagnostics.
  const std::shared_ptr<Signal>& signal() const { return shared_; }

 private:
  PreviewWorker(std::shared_ptr<Signal> shared, PreviewWindow window) : shared_(std::move(shared)), window_(window) {}

  std::shared_ptr<Signal> shared_;
  std::optional<util::ThreadHandle> thread_;
  PreviewWindow window_;
};

}  // namespace voxmere::engine::parakeet_preview::worker
