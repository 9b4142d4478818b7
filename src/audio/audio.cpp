#include "audio/audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "util/log.h"

namespace voxmere::audio {

std::atomic<std::uint32_t> LATEST_RMS{0};
std::atomic<std::uint64_t> MIC_CALLBACKS{0};

float latest_rms() { return std::bit_cast<float>(LATEST_RMS.load()); }
void set_latest_rms(float value) { LATEST_RMS.store(std::bit_cast<std::uint32_t>(value)); }

namespace {

TranscriptionError audio_error(std::string message) { return TranscriptionError::audio(std::move(message)); }

// The name of a device, or none when it cannot be read.
std::optional<std::string> device_name(const facility::Device& device) {
  auto name = device.name();
  if (!name) return std::nullopt;
  return *name;
}

// One sample of a facility buffer as a float; the buffer need not be aligned for the sample type.
struct F32Sample {
  static constexpr std::size_t kBytes = 4;
  static float at(const unsigned char* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
};
struct I16Sample {
  static constexpr std::size_t kBytes = 2;
  static float at(const unsigned char* p) {
    std::int16_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v) / 32768.0f;
  }
};
struct U16Sample {
  static constexpr std::size_t kBytes = 2;
  static float at(const unsigned char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return (static_cast<float>(v) - 32768.0f) / 32768.0f;
  }
};

// Calls `f` with a value of the sample type of an accepted `format` (see format_accepted); false for
// any other format.
template <typename F>
bool with_sample_type(facility::SampleFormat format, F f) {
  using facility::SampleFormat;
  switch (format) {
    case SampleFormat::F32: f(F32Sample{}); return true;
    case SampleFormat::I16: f(I16Sample{}); return true;
    case SampleFormat::U16: f(U16Sample{}); return true;
    default: return false;
  }
}

// Down-mixes `frames` interleaved frames straight into `out`; the sum of the squares of what it wrote.
template <typename Sample>
float mix_into(const unsigned char* p, std::size_t frames, std::uint16_t channels, float* out) {
  float sum_squares = 0.0f;
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i, p += Sample::kBytes) {
      const float m = Sample::at(p);
      out[i] = m;
      sum_squares += m * m;
    }
    return sum_squares;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c, p += Sample::kBytes) sum += Sample::at(p);
    const float m = sum / static_cast<float>(channels);
    out[i] = m;
    sum_squares += m * m;
  }
  return sum_squares;
}

// Complete frames in the buffer; none when it holds none or its format is refused.
std::optional<std::size_t> mono_frames(const facility::SampleBuffer& buffer, std::uint16_t channels) {
  if (channels == 0 || buffer.samples < channels || !format_accepted(buffer.format)) return std::nullopt;
  return buffer.samples / channels;
}

// Down-mixes `frames` frames of the buffer into `out` and records their level.
void mix_buffer(const facility::SampleBuffer& buffer, std::size_t frames, std::uint16_t channels, float* out) {
  const auto* p = static_cast<const unsigned char*>(buffer.data);
  float sum_squares = 0.0f;
  with_sample_type(buffer.format, [&](auto sample) {
    sum_squares = mix_into<decltype(sample)>(p, frames, channels, out);
  });
  set_latest_rms(std::sqrt(sum_squares / static_cast<float>(frames)));
}

// Down-mix to mono and record the level; none when the buffer holds no complete frame. The one copy
// of the audio that the capture makes: the facility's buffer is read as it is.
std::optional<std::vector<float>> down_mix(const facility::SampleBuffer& buffer, std::uint16_t channels) {
  const auto frames = mono_frames(buffer, channels);
  if (!frames) return std::nullopt;
  std::vector<float> mono(*frames);
  mix_buffer(buffer, *frames, channels, mono.data());
  return mono;
}

}  // namespace

Result<std::vector<InputDevice>> list_input_devices() {
  auto host = facility::default_host();
  // Enumerate first: when the server cannot answer, the request waits out one bound, not two.
  auto devices = host->devices();
  if (!devices) return tl::make_unexpected(audio_error(fmt::format("Failed to enumerate input devices: {}", devices.error())));
  std::string default_name;
  auto default_device = host->default_input_device();
  std::optional<std::string> default_device_name;
  if (default_device) default_device_name = device_name(*default_device);
  if (default_device_name) default_name = *default_device_name;

  std::vector<InputDevice> list;
  for (const auto& device : *devices) {
    if (!device->supports_input()) continue;
    auto name = device_name(*device);
    if (!name) continue;
    list.push_back(InputDevice{*name, *name, *name == default_name});
  }
  if (list.empty() && default_device_name) list.push_back(InputDevice{*default_device_name, *default_device_name, true});
  return list;
}

Result<ResolvedDevice> resolve_input_device_and_config(const std::optional<std::string>& name) {
  auto host = facility::default_host();
  std::shared_ptr<facility::Device> chosen;
  if (name) {
    auto devices = host->devices();
    if (!devices) return tl::make_unexpected(audio_error(fmt::format("Device enumeration failed: {}", devices.error())));
    for (const auto& device : *devices) {
      if (!device->supports_input()) continue;
      if (device_name(*device).value_or(std::string()) == *name) {
        chosen = device;
        break;
      }
    }
    if (!chosen) return tl::make_unexpected(audio_error(fmt::format("Input device '{}' not found", *name)));
  } else {
    chosen = host->default_input_device();
    if (!chosen) return tl::make_unexpected(audio_error("No default input device available"));
  }
  auto config = chosen->default_input_config();
  if (!config) return tl::make_unexpected(audio_error(fmt::format("Failed to get input config: {}", config.error())));
  return ResolvedDevice{std::move(chosen), *config};
}

bool format_accepted(facility::SampleFormat format) {
  return with_sample_type(format, [](auto) {});
}

std::optional<std::vector<float>> to_f32(const facility::SampleBuffer& buffer) {
  std::vector<float> out(buffer.samples);
  const auto* p = static_cast<const unsigned char*>(buffer.data);
  const bool accepted = with_sample_type(buffer.format, [&](auto sample) {
    using Sample = decltype(sample);
    for (std::size_t i = 0; i < buffer.samples; ++i) out[i] = Sample::at(p + i * Sample::kBytes);
  });
  if (!accepted) return std::nullopt;
  return out;
}

void append_mono_f32(std::span<const float> samples, std::uint16_t channels, SharedSampleBuffer& buffer) {
  append_mono(facility::SampleBuffer{facility::SampleFormat::F32, samples.data(), samples.size()}, channels, buffer);
}

void append_mono(const facility::SampleBuffer& data, std::uint16_t channels, SharedSampleBuffer& buffer) {
  const auto frames = mono_frames(data, channels);
  if (!frames) return;
  std::lock_guard lock(buffer.mutex);
  const std::size_t at = buffer.samples.size();
  buffer.samples.resize(at + *frames);
  mix_buffer(data, *frames, channels, buffer.samples.data() + at);
}

namespace {

// Silence of `frames` at `rate` into the slot's channel; false when it could not be made.
bool send_silence(SenderSlot& slot, std::uint64_t frames, std::uint32_t rate) {
  if (frames == 0) return true;
  try {
    slot.sender->send(AudioChunk{std::vector<float>(frames, 0.0f), rate});
  } catch (...) {
    return false;  // out of memory: the channel stays short by this gap
  }
  return true;
}

}  // namespace

void mark_mic_outage(SenderSlot& slot) { slot.clock.delivering = false; }

void pad_mic_outage(SenderSlot& slot, std::chrono::steady_clock::time_point until) {
  MicClock& clock = slot.clock;
  if (clock.delivering || !slot.sender) return;
  const std::uint32_t rate = clock.timeline.rate();
  const std::uint64_t frames = clock.timeline.pad_to(until, rate);
  if (frames > 0 && send_silence(slot, frames, rate)) {
    clock.outage_rate = rate;  // the latest audio's, the same all through an outage
    clock.outage_frames += frames;
  }
  // The next stream's first audio goes at its capture time, after this silence.
  clock.timeline.resync(clock.outage_frames > 0 ? ChannelTimeline::Cause::kOutage : ChannelTimeline::Cause::kNewStream);
}

void log_mic_outage(MicClock& clock) {
  clock.log.outage(clock.outage_frames, clock.outage_rate,
                   std::chrono::duration<double, std::milli>(clock.timeline.filled()).count());
  clock.outage_frames = 0;
}

void send_mono_f32(std::span<const float> samples, std::uint16_t channels, std::uint32_t sample_rate,
                   SenderSlot& slot, std::optional<std::chrono::steady_clock::time_point> captured,
                   bool stream_start) {
  send_mono(facility::SampleBuffer{facility::SampleFormat::F32, samples.data(), samples.size()}, channels,
            sample_rate, slot, captured, stream_start);
}

void send_mono(const facility::SampleBuffer& data, std::uint16_t channels, std::uint32_t sample_rate,
               SenderSlot& slot, std::optional<std::chrono::steady_clock::time_point> captured, bool stream_start) {
  auto mono = down_mix(data, channels);
  if (!mono) return;
  // A buffer that meets a held lock is dropped: only a shutdown or a reconnect, which end the
  // stream, or padding while no stream delivers hold it, so no running stream loses audio here.
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !slot.sender || sample_rate == 0) return;
  MicClock& clock = slot.clock;
  ChannelTimeline& timeline = clock.timeline;
  if (stream_start || !clock.delivering) timeline.resync();
  if (timeline.resync_pending()) log_mic_outage(clock);
  const auto frames = static_cast<std::uint64_t>(mono->size());
  ChannelTimeline::Placement placed;
  if (captured) {
    placed = timeline.place(*captured, frames, sample_rate);
  } else if (timeline.resync_pending()) {
    // No timing from the server: the buffer's arrival, less its length, stands in.
    const auto now = std::chrono::steady_clock::now();
    if (stream_start)
      log_speech("meeting mic stream gives no capture timing; its audio is placed by when it arrived");
    placed = timeline.place(
        now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(static_cast<double>(frames) / sample_rate)),
        frames, sample_rate);
  } else {
    timeline.follow(frames, sample_rate);
  }
  if (stream_start && captured) {
    const auto read_lag = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *captured);
    log_speech("meeting mic stream placed at {:.1f}ms of recording time (captured {:.1f}ms before it was read)",
               std::chrono::duration<double, std::milli>(timeline.filled()).count() -
                   1000.0 * static_cast<double>(frames - std::min(placed.drop, frames)) / sample_rate,
               read_lag.count());
  }
  clock.log.record(placed, sample_rate);
  if (!slot.origin_set.load() && timeline.origin()) {
    slot.origin.store(timeline.origin()->time_since_epoch().count());
    slot.origin_set.store(true);
  }
  clock.delivering = true;
  if (!send_silence(slot, placed.silence, sample_rate)) return;
  if (placed.drop >= frames) return;  // captured before where the channel stands
  if (placed.drop > 0) mono->erase(mono->begin(), mono->begin() + static_cast<std::ptrdiff_t>(placed.drop));
  if (slot.sender->send(AudioChunk{std::move(*mono), sample_rate, captured, stream_start}))
    MIC_CALLBACKS.fetch_add(1);
}

// ---- capture handle ----

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    shutdown();
    stop_flag = std::move(other.stop_flag);
    thread = std::move(other.thread);
    other.thread.reset();
    rebuild = std::move(other.rebuild);
    sender = std::move(other.sender);
    waker = std::move(other.waker);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { shutdown(); }

void CaptureHandle::shutdown() {
  if (stop_flag) stop_flag->store(true);
  if (sender) {
    std::optional<ChunkSender> taken;
    {
      std::lock_guard lock(sender->mutex);
      // A capture stopped during an outage still reaches the stop on recording time.
      pad_mic_outage(*sender, std::chrono::steady_clock::now());
      log_mic_outage(sender->clock);
      taken = std::move(sender->sender);
      sender->sender.reset();
    }
    // `taken` goes here, outside the slot's lock: the channel may close with it.
  }
  if (!thread) return;
  util::ThreadHandle handle = std::move(*thread);
  thread.reset();
  if (waker) waker->wake();
  if (!handle.join_for(kShutdownBound)) {
    log_speech("meeting mic capture thread did not stop within {}ms; detaching", kShutdownBound.count());
  }
}

void CaptureHandle::stop() {
  shutdown();
  stop_flag.reset();
  rebuild.reset();
  sender.reset();
  waker.reset();
}

void CaptureHandle::request_rebuild() {
  if (rebuild) rebuild->store(true);
  if (waker) waker->wake();
}

// ---- dictation capture ----

namespace {

void run_dictation_capture(const ResolvedDevice& resolved, const std::shared_ptr<SharedSampleBuffer>& buffer,
                           const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<Waker>& waker) {
  const auto& config = resolved.config;
  if (!format_accepted(config.format)) {
    log_speech("Unsupported sample format: {}", facility::short_name(config.format));
    return;
  }
  const std::uint16_t channels = config.channels;
  auto on_data = [buffer, channels](const facility::SampleBuffer& data) { append_mono(data, channels, *buffer); };
  auto on_error = [](const std::string& text) { log_speech("Audio input stream error: {}", text); };
  facility::InputConfig stream_config{config.channels, config.sample_rate, config.format, config.buffer_size};
  // A dictation is one channel with nothing to place beside it: its audio needs no capture times.
  stream_config.capture_times = false;
  auto stream = resolved.device->build_input_stream(stream_config, on_data, on_error);
  if (!stream) {
    log_speech("Failed to build input stream: {}", stream.error());
    return;
  }
  if (auto played = (*stream)->play(); !played) {
    log_speech("Failed to start stream playback: {}", played.error());
    return;
  }
  {
    // The stop wakes this wait; the bound only keeps a lost wake-up from outliving the stop by long.
    std::unique_lock lock(waker->mutex);
    while (!stop->load()) waker->cv.wait_for(lock, std::chrono::seconds(1), [&] { return stop->load(); });
  }
  stream->reset();
  set_latest_rms(0.0f);
}

}  // namespace

Result<CaptureStart> start_capture(const std::optional<std::string>& device_name,
                                   std::shared_ptr<SharedSampleBuffer> buffer) {
  auto resolved = resolve_input_device_and_config(device_name);
  if (!resolved) return tl::make_unexpected(resolved.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto waker = std::make_shared<Waker>();
  set_latest_rms(0.0f);
  std::uint32_t rate = resolved->config.sample_rate;
  auto thread = util::spawn_thread("speech-capture", [resolved = *resolved, buffer, stop, waker] {
    run_dictation_capture(resolved, buffer, stop, waker);
  });
  if (!thread) return tl::make_unexpected(audio_error(fmt::format("Failed to spawn capture thread: {}", thread.error())));
  CaptureStart start;
  start.handle.stop_flag = stop;
  start.handle.thread = std::move(*thread);
  start.handle.waker = waker;
  start.sample_rate = rate;
  return start;
}

}  // namespace voxmere::audio
