// The microphone capture answers here until its implementation lands (then this file goes).
#include "audio/audio.h"
namespace voxmere::audio {
std::atomic<std::uint32_t> LATEST_RMS{0};
float latest_rms() { return 0.0f; }
CaptureHandle& CaptureHandle::operator=(CaptureHandle&&) noexcept { return *this; }
CaptureHandle::~CaptureHandle() = default;
void CaptureHandle::shutdown() {}
Result<CaptureStart> start_capture(const std::optional<std::string>&, std::shared_ptr<SharedSampleBuffer>) {
  return tl::make_unexpected(TranscriptionError::audio("No default input device available"));
}
}  // namespace voxmere::audio
