/*
 * Measures chunk RMS levels and keeps the largest system-audio level in an atomic slot, which the
 * ticker's event reads and resets. It also runs the threads that forward microphone and
 * system-audio chunks. The system bridge places each chunk on a ChannelTimeline, sending silence
 * before it and dropping the frames that overlap time already covered.
 */
#include "meeting/levels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>

#include "audio/timeline.h"
#include "util/log.h"

namespace voxmere::meeting::levels {

// Square root of the mean of squares; for example, {0.5, -0.5} gives 0.5.
float chunk_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

void raise_level(SystemLevelSlot& slot, float level) {
  // NaN and negative values are refused because their bit patterns would not order like the
  // values.
  if (!std::isfinite(level) || level < 0.0f) return;
  // Non-negative finite floats order like their bit patterns.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(level);
  std::uint32_t current = slot.load();
  // On failure compare_exchange_weak reloads current. The loop ends once this level is stored or
  // another thread has stored one at least as large.
  while (current < bits && !slot.compare_exchange_weak(current, bits)) {
  }
}

namespace {
nlohmann::json level_value(float value) {
  // JSON cannot hold NaN or infinity, so such a level is sent as null.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}
}  // namespace

nlohmann::json audio_level_event(SystemLevelSlot& slot) {
  // exchange(0) reads and resets in one step, so each raised level is reported once; bits 0 are
  // 0.0f.
  const float system = std::bit_cast<float>(slot.exchange(0));
  return nlohmann::json{{"event", "audio-level"},
                        {"micCallbacks", audio::MIC_CALLBACKS.load()},
                        {"rms", level_value(audio::latest_rms())},
                        {"systemRms", level_value(system)}};
}

tl::expected<util::ThreadHandle, std::string> spawn_audio_level_ticker(protocol::EventSender events,
                                                                        std::shared_ptr<std::atomic<bool>> stop,
                                                                        std::shared_ptr<SystemLevelSlot> slot,
                                                                        std::shared_ptr<RecordingFence> fence) {
  return util::spawn_thread("meeting-audio-level", [events = std::move(events), stop, slot, fence] {
    // Sleeps first and checks stop again, so that a stop raised during the sleep sends nothing
    // more. A fence that refuses ends the thread.
    while (!stop->load()) {
      std::this_thread::sleep_for(kTickPeriod);
      if (stop->load()) return;
      if (!pass_fence(fence, [&] { protocol::send_event(events, audio_level_event(*slot)); })) return;
    }
  });
}

namespace {

// Places one tap chunk on the channel's timeline and forwards it (with the silence before it, less
// what it holds of time already covered); false once the pipeline is gone.
bool forward_placed(audio::AudioChunk chunk, audio::ChannelTimeline& timeline, audio::PlacementLog& log,
                    audio::ChunkSender& output) {
  const std::uint32_t rate = chunk.sample_rate;
  const auto frames = static_cast<std::uint64_t>(chunk.samples.size());
  // Without a rate no duration can be computed, so the chunk is forwarded without placing.
  if (rate == 0) return output.send(std::move(chunk));
  if (chunk.stream_start) timeline.resync();
  audio::ChannelTimeline::Placement placed;
  // Read after the possible resync, so that a stream start always counts as pending.
  const bool by_time = timeline.resync_pending();
  // There are three cases. A capture time places the chunk there. Without one, while a resync is
  // pending, the arrival time less the chunk's length is used; for example, 480 frames at 48000 Hz
  // begin 10 ms before now. Otherwise the chunk follows straight after the previous audio.
  if (chunk.captured) {
    placed = timeline.place(*chunk.captured, frames, rate);
  } else if (by_time) {
    // No timing from the server: the chunk's arrival, less its length, stands in.
    if (chunk.stream_start)
      log_speech("system-audio stream gives no capture timing; its audio is placed by when it arrived");
    const auto began = std::chrono::steady_clock::now() -
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(frames) / rate));
    placed = timeline.place(began, frames, rate);
  } else {
    timeline.follow(frames, rate);
  }
  if (chunk.stream_start && chunk.captured) {
    log_speech("system-audio stream placed at {:.1f}ms of recording time (captured {:.1f}ms before it was read)",
               std::chrono::duration<double, std::milli>(timeline.filled()).count() -
                   1000.0 * static_cast<double>(frames - std::min(placed.drop, frames)) / rate,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *chunk.captured).count());
  }
  log.record(placed, rate);
  // Silence before the chunk goes out as a chunk of its own. A failed send means the pipeline is
  // gone.
  if (placed.silence > 0 && !output.send(audio::AudioChunk{std::vector<float>(placed.silence, 0.0f), rate})) {
    return false;
  }
  // A chunk that lies wholly in time already covered is dropped, and the bridge carries on.
  if (placed.drop >= frames) return true;
  // Drops the leading frames that overlap time already covered.
  if (placed.drop > 0) chunk.samples.erase(chunk.samples.begin(), chunk.samples.begin() + static_cast<std::ptrdiff_t>(placed.drop));
  return output.send(std::move(chunk));
}

}  // namespace

tl::expected<util::ThreadHandle, std::string> spawn_system_audio_bridge(
    audio::ChunkReceiver input, audio::ChunkSender output, std::shared_ptr<SystemLevelSlot> slot,
    std::optional<std::chrono::steady_clock::time_point> recording_start) {
  return util::spawn_thread(
      "meeting-system-audio-bridge",
      util::share_body([input = std::move(input), output = std::move(output), slot, recording_start]() mutable {
        // Without a recording start (a bridge of its own) the first chunk begins the timeline.
        audio::ChannelTimeline timeline = recording_start ? audio::ChannelTimeline(*recording_start)
                                                          : audio::ChannelTimeline();
        audio::PlacementLog log("system audio");
        while (auto chunk = input.recv()) {
          // The level is raised for every chunk, including ones that are dropped or have no rate.
          raise_level(*slot, chunk_level(chunk->samples));
          if (!forward_placed(std::move(*chunk), timeline, log, output)) return;
        }
      }));
}

tl::expected<util::ThreadHandle, std::string> spawn_mic_bridge(audio::AudioChunk first_chunk,
                                                                audio::ChunkReceiver input, audio::ChunkSender output) {
  return util::spawn_thread("meeting-mic-bridge", util::share_body([first = std::move(first_chunk),
                                                                    input = std::move(input),
                                                                    output = std::move(output)]() mutable {
                              // The first chunk goes out before the loop. A failed send or the end
                              // of input ends the thread.
                              if (!output.send(std::move(first))) return;
                              while (auto chunk = input.recv()) {
                                if (!output.send(std::move(*chunk))) return;
                              }
                            }));
}

}  // namespace voxmere::meeting::levels
