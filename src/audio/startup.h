#pragma once
// The meeting microphone: a capture thread that keeps one chunk channel fed for the whole meeting,
// rebuilding its input stream after failures, stalls and rebuild requests.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio.h"
#include "protocol/error.h"

namespace voxmere::audio {

namespace startup {

// Starts thread "speech-meeting-capture" sending into `sender`; none selects the default device.
// `clock` carries the channel's place on recording time over from a capture that came before.
Result<CaptureHandle> spawn_stream(std::optional<std::string> device_name, ChunkSender sender, MicClock clock = {});

}  // namespace startup

// The body of the meeting capture thread; returns once `stop` is raised. `waker` ends its waits early.
void run_streaming_capture_loop(std::optional<std::string> device_name, std::shared_ptr<SenderSlot> slot,
                                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> rebuild,
                                std::shared_ptr<Waker> waker);

}  // namespace voxmere::audio
