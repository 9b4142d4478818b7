#pragma once
// What a meeting recording sees of system audio: start the tap with its supervisor on a chunk
// channel, ask it to rebuild, and stop it (releasing the handle stops it too).

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "audio/audio.h"
#include "util/thread.h"

namespace voxmere::system_audio {

struct SystemAudioError {
  enum class Kind { Unavailable, PermissionDenied };
  Kind kind = Kind::Unavailable;
  std::string message;
};

// The recording's hold on the running tap supervisor. Releasing it sets `stop` and joins the
// supervisor (bounded), which tears the tap down.
class SystemAudioCaptureHandle {
 public:
  SystemAudioCaptureHandle() = default;
  SystemAudioCaptureHandle(SystemAudioCaptureHandle&&) noexcept = default;
  SystemAudioCaptureHandle& operator=(SystemAudioCaptureHandle&& other) noexcept;
  SystemAudioCaptureHandle(const SystemAudioCaptureHandle&) = delete;
  SystemAudioCaptureHandle& operator=(const SystemAudioCaptureHandle&) = delete;
  ~SystemAudioCaptureHandle();

  void stop();
  // "rearm-meeting-capture": the supervisor rebuilds the tap at its next poll.
  void request_rebuild();

  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> rebuild;
  std::optional<util::ThreadHandle> thread;
};

// Builds the first tap and starts the supervisor; chunks go to `sender`.
tl::expected<SystemAudioCaptureHandle, SystemAudioError> start_capture(audio::ChunkSender sender);

}  // namespace voxmere::system_audio
