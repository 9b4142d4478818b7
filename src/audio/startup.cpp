#include "audio/startup.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"
#include "util/thread.h"

namespace voxmere::audio {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kRetryStep{200};
constexpr int kRetrySteps = 5;
// The stall check needs no finer step: a stop or a rebuild request wakes the wait at once.
constexpr milliseconds kPollPeriod{500};
constexpr std::int64_t kStallSecs = 3;

std::int64_t whole_ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// One logged start-up stage: its begin line now, its end line when `end` is called.
class Stage {
 public:
  explicit Stage(const char* name) : name_(name), start_(Clock::now()) {
    log_speech("meeting mic startup stage={} state=begin elapsedMs=0", name_);
  }
  void end(bool ok) const {
    log_speech("meeting mic startup stage={} state={} elapsedMs={}", name_, ok ? "complete" : "failed",
               whole_ms_since(start_));
  }

 private:
  const char* name_;
  Clock::time_point start_;
};

// Waits up to `timeout`; returns early once `done` holds (checked on every wake-up).
template <typename Pred>
void wait_on(Waker& waker, milliseconds timeout, Pred done) {
  std::unique_lock lock(waker.mutex);
  waker.cv.wait_for(lock, timeout, done);
}

// Runs the three stages once; the playing stream, or the failed stage's message.
tl::expected<std::unique_ptr<facility::InputStream>, std::string> build_stream(
    const std::optional<std::string>& device_name, const std::shared_ptr<SenderSlot>& slot,
    const std::shared_ptr<std::atomic<bool>>& rebuild, const std::shared_ptr<std::atomic<std::uint64_t>>& counter,
    std::uint32_t* rate) {
  ResolvedDevice resolved;
  {
    Stage stage("resolve-device-config");
    auto found = resolve_input_device_and_config(device_name);
    stage.end(found.has_value());
    if (!found) return tl::make_unexpected(found.error().message);
    resolved = std::move(*found);
  }
  const facility::InputConfig config = resolved.config;
  std::unique_ptr<facility::InputStream> stream;
  {
    Stage stage("build-stream");
    if (!format_accepted(config.format)) {
      stage.end(false);
      return tl::make_unexpected(fmt::format("Unsupported sample format: {}", facility::short_name(config.format)));
    }
    const std::uint16_t channels = config.channels;
    const std::uint32_t sample_rate = config.sample_rate;
    // The stream's first buffer goes at its capture time on the channel's timeline. Buffers come on
    // the stream's one loop thread, so the flag needs no lock of its own.
    auto on_data = [counter, slot, channels, sample_rate, first = true](const facility::SampleBuffer& buffer) mutable {
      counter->fetch_add(1);
      if (!format_accepted(buffer.format)) return;
      send_mono(buffer, channels, sample_rate, *slot, buffer.captured, first);
      first = false;
    };
    auto on_error = [rebuild](const std::string& text) {
      log_speech("an error occurred on the input stream (meeting mic): {}", text);
      rebuild->store(true);
    };
    auto built = resolved.device->build_input_stream(config, std::move(on_data), std::move(on_error));
    stage.end(built.has_value());
    if (!built) return tl::make_unexpected(fmt::format("Failed to build meeting mic input stream: {}", built.error()));
    stream = std::move(*built);
  }
  {
    Stage stage("play-stream");
    auto played = stream->play();
    stage.end(played.has_value());
    if (!played) {
      stream.reset();
      return tl::make_unexpected(fmt::format("Failed to start meeting mic stream playback: {}", played.error()));
    }
  }
  *rate = config.sample_rate;
  return stream;
}

}  // namespace

void run_streaming_capture_loop(std::optional<std::string> device_name, std::shared_ptr<SenderSlot> slot,
                                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> rebuild,
                                std::shared_ptr<Waker> waker) {
  auto stopped = [&] { return stop->load(); };
  // While no stream delivers, the channel gets silence by the clock (see MicClock).
  auto pad_outage = [&](bool stream_gone) {
    std::lock_guard lock(slot->mutex);
    if (stream_gone) mark_mic_outage(*slot);
    pad_mic_outage(*slot, Clock::now() - MicClock::kOutagePadLag);
  };
  while (!stopped()) {
    // A new cycle: its own callback counter, its own start time across failed attempts.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto cycle_start = Clock::now();
    std::unique_ptr<facility::InputStream> stream;
    std::uint32_t rate = 0;
    while (!stream) {
      if (stopped()) break;
      pad_outage(false);
      // A request that came before this attempt is served by it; one raised while it builds (the
      // stream may already deliver, and a rearm follow the first chunk) stays up for the next cycle.
      rebuild->store(false);
      auto built = build_stream(device_name, slot, rebuild, counter, &rate);
      if (built) {
        stream = std::move(*built);
        break;
      }
      log_speech("meeting mic capture (re)build failed, retrying in {}ms: {}", 1000, built.error());
      for (int i = 0; i < kRetrySteps && !stopped(); ++i) {
        wait_on(*waker, kRetryStep, stopped);
        pad_outage(false);
      }
    }
    if (!stream) break;
    log_speech("meeting mic capture stream (re)built at {} Hz in {}ms", rate, whole_ms_since(cycle_start));
    std::uint64_t last = counter->load(std::memory_order_relaxed);
    auto last_change = Clock::now();
    for (;;) {
      wait_on(*waker, kPollPeriod, [&] { return stop->load() || rebuild->load(); });
      if (stopped()) {
        stream.reset();
        break;
      }
      if (rebuild->exchange(false)) {
        log_speech("meeting mic capture rebuild requested; rebuilding");
        stream.reset();
        pad_outage(true);
        break;
      }
      const std::uint64_t now_count = counter->load(std::memory_order_relaxed);
      if (now_count != last) {
        last = now_count;
        last_change = Clock::now();
        continue;
      }
      const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_change).count();
      if (quiet >= kStallSecs) {
        log_speech("meeting mic capture stalled (no callbacks for {}ms); rebuilding", kStallSecs * 1000);
        stream.reset();
        pad_outage(true);
        break;
      }
    }
  }
  set_latest_rms(0.0f);
}

namespace startup {

Result<CaptureHandle> spawn_stream(std::optional<std::string> device_name, ChunkSender sender, MicClock clock) {
  CaptureHandle handle;
  handle.stop_flag = std::make_shared<std::atomic<bool>>(false);
  handle.rebuild = std::make_shared<std::atomic<bool>>(false);
  handle.waker = std::make_shared<Waker>();
  set_latest_rms(0.0f);
  handle.sender = std::make_shared<SenderSlot>();
  handle.sender->sender = std::move(sender);
  handle.sender->clock = clock;
  auto thread = util::spawn_thread(
      "speech-meeting-capture",
      [device_name = std::move(device_name), slot = handle.sender, stop = handle.stop_flag, rebuild = handle.rebuild,
       waker = handle.waker]() mutable {
        run_streaming_capture_loop(std::move(device_name), slot, stop, rebuild, waker);
      });
  if (!thread) {
    // Nothing runs: give the sender back to nobody so the slot is empty like a stopped capture's.
    std::lock_guard lock(handle.sender->mutex);
    handle.sender->sender.reset();
    return tl::make_unexpected(TranscriptionError::audio(fmt::format("Failed to spawn capture thread: {}", thread.error())));
  }
  handle.thread = std::move(*thread);
  return handle;
}

}  // namespace startup

Result<void> CaptureHandle::reconnect(const std::optional<std::string>& device_name) {
  std::optional<ChunkSender> taken;
  MicClock clock;
  if (sender) {
    std::lock_guard lock(sender->mutex);
    taken = std::move(sender->sender);
    sender->sender.reset();
    // The old stream ends here; the new one's first buffer fills the gap up to its own audio.
    mark_mic_outage(*sender);
    clock = sender->clock;
  }
  if (!taken) return tl::make_unexpected(TranscriptionError::audio("The microphone is no longer recording"));
  shutdown();
  auto fresh = startup::spawn_stream(device_name, *taken, clock);
  if (!fresh) {
    // Keep the channel open so a later reconnect can try again.
    sender = std::make_shared<SenderSlot>();
    sender->sender = std::move(taken);
    sender->clock = clock;
    return tl::make_unexpected(fresh.error());
  }
  *this = std::move(*fresh);
  return {};
}

}  // namespace voxmere::audio
