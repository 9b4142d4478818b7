#include "meeting/mic_start.h"

#include <mutex>

#include "audio/startup.h"
#include "util/channel.h"

namespace voxmere::meeting::mic_start {

Result<OpenedMic> open(const std::optional<std::string>& device_name, std::chrono::milliseconds first_chunk_wait) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    audio::MIC_CALLBACKS.store(0);
    auto handle = audio::startup::spawn_stream(device_name, std::move(sender));
    if (!handle) return tl::make_unexpected(handle.error());
    if (auto first = receiver.recv_for(first_chunk_wait)) {
      std::optional<std::chrono::steady_clock::time_point> origin;
      {
        std::lock_guard lock(handle->sender->mutex);
        origin = handle->sender->clock.timeline.origin();
      }
      const auto start = origin.value_or(std::chrono::steady_clock::now());
      return OpenedMic{std::move(*first), std::move(*handle), std::move(receiver), start};
    }
    handle->shutdown();
  }
  return tl::make_unexpected(TranscriptionError{kStartTimeoutCode, kStartTimeoutMessage, std::nullopt});
}

}  // namespace voxmere::meeting::mic_start
