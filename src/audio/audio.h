#pragma once
// Microphone capture: device lookup, the dictation capture thread, the down-mix shared by every
// capture, the process-wide level and chunk counters, and the capture handle with its bounded stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/devices.h"
#include "audio/input_facility.h"
#include "audio/timeline.h"
#include "protocol/error.h"
#include "util/channel.h"
#include "util/thread.h"

namespace voxmere::audio {

// Mono samples at the rate of the stream that produced them. A capture stamps its audio with the
// moment the sound server captured the first sample (none for silence the service made, or where the
// server gives no timing); `stream_start` marks the first chunk of a stream (a new or rebuilt one).
struct AudioChunk {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::optional<std::chrono::steady_clock::time_point> captured = std::nullopt;
  bool stream_start = false;
};
using ChunkSender = util::Sender<AudioChunk>;
using ChunkReceiver = util::Receiver<AudioChunk>;

// The meeting microphone's place on recording time (see ChannelTimeline): the first sample it sends
// is recording time 0, each stream's first audio goes at its capture time. While no stream delivers
// (a stream being rebuilt, a device that is gone), the channel is padded with silence by the clock,
// a little behind it, so that the next stream's first audio finds its place still open.
struct MicClock {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kOutagePadLag{300};
  bool delivering = false;  // a stream's buffers are arriving
  ChannelTimeline timeline;
  PlacementLog log{"meeting mic"};
  // Silence padded for the outage under way, logged once the outage ends.
  std::uint64_t outage_frames = 0;
  std::uint32_t outage_rate = 0;
};

// Where the meeting microphone's callbacks send; emptied by shutdown so no chunk leaves after it.
// The clock is kept under the same lock.
struct SenderSlot {
  std::mutex mutex;
  std::optional<ChunkSender> sender;
  MicClock clock;
  // The clock's origin once set, readable without the lock: a reader holding it would turn away the
  // running stream's next buffer.
  std::atomic<std::chrono::steady_clock::rep> origin{0};
  std::atomic<bool> origin_set{false};
};

// With the slot's lock held: the stream that delivered is gone (its buffers end here).
void mark_mic_outage(SenderSlot& slot);
// With the slot's lock held: during an outage, sends silence up to `until` at the latest audio's
// rate. Padding is no microphone callback and leaves the level alone.
void pad_mic_outage(SenderSlot& slot, MicClock::Clock::time_point until);
// Logs the silence padded for the outage that ends now (nothing when none was).
void log_mic_outage(MicClock& clock);

// Dictation: the capture callback appends, the dictation worker drains.
struct SharedSampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// RMS of the most recent microphone callback buffer, as the bits of a 32-bit float.
extern std::atomic<std::uint32_t> LATEST_RMS;
// Meeting-microphone chunks sent since the last reset.
extern std::atomic<std::uint64_t> MIC_CALLBACKS;
float latest_rms();
void set_latest_rms(float value);

struct ResolvedDevice {
  std::shared_ptr<facility::Device> device;
  facility::InputConfig config;
};

Result<std::vector<InputDevice>> list_input_devices();
Result<ResolvedDevice> resolve_input_device_and_config(const std::optional<std::string>& name);

// Converts one facility buffer to 32-bit floats (F32 as is, I16 x/32768, U16 (x-32768)/32768);
// none for a refused format.
std::optional<std::vector<float>> to_f32(const facility::SampleBuffer& buffer);
bool format_accepted(facility::SampleFormat format);

// Down-mix one interleaved buffer to mono, record its RMS, then deliver it. The forms that take the
// facility's buffer read it in place (F32, I16 or U16, as to_f32 converts them).
void append_mono_f32(std::span<const float> samples, std::uint16_t channels, SharedSampleBuffer& buffer);
void append_mono(const facility::SampleBuffer& data, std::uint16_t channels, SharedSampleBuffer& buffer);
// The meeting microphone: `captured` is the buffer's capture time (none without timing: then its
// arrival stands in, and that is logged); `stream_start` marks a stream's first buffer, which goes at
// its capture time on the channel's timeline.
void send_mono_f32(std::span<const float> samples, std::uint16_t channels, std::uint32_t sample_rate,
                   SenderSlot& slot, std::optional<std::chrono::steady_clock::time_point> captured = std::nullopt,
                   bool stream_start = false);
void send_mono(const facility::SampleBuffer& data, std::uint16_t channels, std::uint32_t sample_rate,
               SenderSlot& slot, std::optional<std::chrono::steady_clock::time_point> captured = std::nullopt,
               bool stream_start = false);

// Lets a holder of the handle end a capture thread's wait early.
struct Waker {
  std::mutex mutex;
  std::condition_variable cv;
  void wake() {
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  }
};

class CaptureHandle {
 public:
  static constexpr std::chrono::milliseconds kShutdownBound{2000};

  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  // Raises stop, empties the sender slot, then waits up to 2 s for the thread (detaching after).
  void shutdown();
  // shutdown, then the handle is an empty shell.
  void stop();
  // Meeting microphone: restart the capture on the same channel (implemented with the meeting
  // microphone start-up).
  Result<void> reconnect(const std::optional<std::string>& device_name);
  // Meeting microphone: ask the capture loop to rebuild its stream at once.
  void request_rebuild();

  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::optional<util::ThreadHandle> thread;
  std::shared_ptr<std::atomic<bool>> rebuild;  // meeting microphone only
  std::shared_ptr<SenderSlot> sender;          // meeting microphone only
  std::shared_ptr<Waker> waker;
};

struct CaptureStart {
  CaptureHandle handle;
  std::uint32_t sample_rate = 0;
};

// Dictation capture on thread "speech-capture"; the rate is the device's default input rate.
Result<CaptureStart> start_capture(const std::optional<std::string>& device_name,
                                   std::shared_ptr<SharedSampleBuffer> buffer);

}  // namespace voxmere::audio
