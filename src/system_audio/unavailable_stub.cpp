// Temporary: system audio answers "unavailable" until the tap and its supervisor arrive, so meeting
// recordings run with the microphone alone. Goes when the real system-audio layer lands.
#include "system_audio/system_audio.h"

namespace voxmere::system_audio {

SystemAudioCaptureHandle& SystemAudioCaptureHandle::operator=(SystemAudioCaptureHandle&& other) noexcept {
  stop_flag = std::move(other.stop_flag);
  rebuild = std::move(other.rebuild);
  thread = std::move(other.thread);
  return *this;
}
SystemAudioCaptureHandle::~SystemAudioCaptureHandle() = default;
void SystemAudioCaptureHandle::stop() {}
void SystemAudioCaptureHandle::request_rebuild() {}

tl::expected<SystemAudioCaptureHandle, SystemAudioError> start_capture(audio::ChunkSender) {
  return tl::make_unexpected(
      SystemAudioError{SystemAudioError::Kind::Unavailable, "System audio capture is not available"});
}

}  // namespace voxmere::system_audio
