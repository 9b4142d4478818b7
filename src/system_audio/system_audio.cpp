#include "system_audio/system_audio.h"

#include "system_audio/permission.h"
#include "system_audio/pulse_platform.h"
#include "system_audio/tap.h"

namespace voxmere::system_audio {

namespace {
// The supervisor ends within a poll of `stop`; a build attempt in flight may add its own bounded
// server calls. Past this the thread is left to finish on its own (it owns what it touches).
constexpr std::chrono::milliseconds kSupervisorJoinBound{3000};
}  // namespace

SystemAudioCaptureHandle& SystemAudioCaptureHandle::operator=(SystemAudioCaptureHandle&& other) noexcept {
  if (this != &other) {
    stop();
    stop_flag = std::move(other.stop_flag);
    rebuild = std::move(other.rebuild);
    thread = std::move(other.thread);
  }
  return *this;
}

SystemAudioCaptureHandle::~SystemAudioCaptureHandle() { stop(); }

void SystemAudioCaptureHandle::stop() {
  if (stop_flag) stop_flag->store(true);
  if (thread) {
    thread->join_for(kSupervisorJoinBound);
    thread.reset();
  }
  stop_flag.reset();
  rebuild.reset();
}

void SystemAudioCaptureHandle::request_rebuild() {
  if (rebuild) rebuild->store(true);
}

tl::expected<SystemAudioCaptureHandle, SystemAudioError> start_capture(audio::ChunkSender sender) {
  SupervisorEnv env;
  env.platform = make_pulse_platform();
  return start_capture_on(std::move(sender), std::move(env));
}

Result<std::uint8_t> prime_permission() {
  auto platform = make_pulse_platform();
  return prime_permission_on(*platform);
}

}  // namespace voxmere::system_audio
