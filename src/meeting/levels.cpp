#include "meeting/levels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>

namespace voxmere::meeting::levels {

float chunk_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

void raise_level(SystemLevelSlot& slot, float level) {
  if (!std::isfinite(level) || level < 0.0f) return;
  // Non-negative finite floats order like their bit patterns.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(level);
  std::uint32_t current = slot.load();
  while (current < bits && !slot.compare_exchange_weak(current, bits)) {
  }
}

namespace {
nlohmann::json level_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}
}  // namespace

nlohmann::json audio_level_event(SystemLevelSlot& slot) {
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
    while (!stop->load()) {
      std::this_thread::sleep_for(kTickPeriod);
      if (stop->load()) return;
      if (!pass_fence(fence, [&] { protocol::send_event(events, audio_level_event(*slot)); })) return;
    }
  });
}

tl::expected<util::ThreadHandle, std::string> spawn_system_audio_bridge(
    audio::ChunkReceiver input, audio::ChunkSender output, std::shared_ptr<SystemLevelSlot> slot,
    std::optional<std::chrono::steady_clock::time_point> recording_start) {
  return util::spawn_thread(
      "meeting-system-audio-bridge",
      util::share_body([input = std::move(input), output = std::move(output), slot, recording_start]() mutable {
        bool first = true;
        while (auto chunk = input.recv()) {
          if (first && recording_start && chunk->sample_rate != 0) {
            // Where this chunk's audio began, against where the recording did.
            const double began = std::chrono::duration<double>(std::chrono::steady_clock::now() - *recording_start)
                                     .count() -
                                 static_cast<double>(chunk->samples.size()) / chunk->sample_rate;
            const auto missing = static_cast<std::size_t>(std::max(0.0, began) * chunk->sample_rate);
            if (missing > 0 && !output.send(audio::AudioChunk{std::vector<float>(missing, 0.0f), chunk->sample_rate})) {
              return;
            }
          }
          first = false;
          raise_level(*slot, chunk_level(chunk->samples));
          if (!output.send(std::move(*chunk))) return;
        }
      }));
}

tl::expected<util::ThreadHandle, std::string> spawn_mic_bridge(audio::AudioChunk first_chunk,
                                                                audio::ChunkReceiver input, audio::ChunkSender output) {
  return util::spawn_thread("meeting-mic-bridge", util::share_body([first = std::move(first_chunk),
                                                                    input = std::move(input),
                                                                    output = std::move(output)]() mutable {
                              if (!output.send(std::move(first))) return;
                              while (auto chunk = input.recv()) {
                                if (!output.send(std::move(*chunk))) return;
                              }
                            }));
}

}  // namespace voxmere::meeting::levels
