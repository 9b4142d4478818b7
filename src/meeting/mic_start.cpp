#include "meeting/mic_start.h"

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
      return OpenedMic{std::move(*first), std::move(*handle), std::move(receiver)};
    }
    handle->shutdown();
  }
  return tl::make_unexpected(TranscriptionError{kStartTimeoutCode, kStartTimeoutMessage, std::nullopt});
}

}  // namespace voxmere::meeting::mic_start
