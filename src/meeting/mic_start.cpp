/*
 * Opens the meeting microphone and waits for the first chunk. If no chunk comes, it tries once
 * more with a fresh channel and stream, then fails with the start time-out. Each attempt polls the
 * receiver in slices, so the caller's called_off check can end the wait early. On success, the
 * first chunk, the capture handle, the receiver and the recording's time origin are returned
 * together.
 */
#include "meeting/mic_start.h"

#include <algorithm>
#include <mutex>

#include "audio/startup.h"
#include "util/channel.h"
#include "util/log.h"

namespace voxmere::meeting::mic_start {

Result<OpenedMic> open(const std::optional<std::string>& device_name, std::chrono::milliseconds first_chunk_wait,
                       const std::function<bool()>& called_off) {
  using Clock = std::chrono::steady_clock;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    // The callback counter is reset before each spawn, so every attempt counts its stream's
    // callbacks from zero.
    audio::MIC_CALLBACKS.store(0);
    auto handle = audio::startup::spawn_stream(device_name, std::move(sender));
    if (!handle) return tl::make_unexpected(handle.error());
    const auto deadline = Clock::now() + first_chunk_wait;
    for (auto left = first_chunk_wait; left.count() > 0;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) {
      // With called_off given, each receive waits at most kCallOffCheck, so the check runs about
      // every 50 ms (1200 ms left gives a 50 ms receive). Without it, one receive covers the whole
      // remaining time.
      if (auto first = receiver.recv_for(called_off ? std::min(left, kCallOffCheck) : left)) {
        std::optional<std::chrono::steady_clock::time_point> origin;
        // The sample origin the stream's sender recorded is used when it was set; only otherwise
        // does the time of arrival become recording time 0.
        if (handle->sender->origin_set.load()) {
          origin = std::chrono::steady_clock::time_point(
              std::chrono::steady_clock::duration(handle->sender->origin.load()));
        }
        const auto start = origin.value_or(std::chrono::steady_clock::now());
        return OpenedMic{std::move(*first), std::move(*handle), std::move(receiver), start};
      }
      if (called_off && called_off()) {
        handle->shutdown();
        log_speech("meeting microphone start called off");
        return tl::make_unexpected(TranscriptionError::busy(kStartCalledOff));
      }
    }
    // The stream that gave nothing in time is shut down before the next attempt opens its own.
    handle->shutdown();
  }
  return tl::make_unexpected(TranscriptionError{kStartTimeoutCode, kStartTimeoutMessage, std::nullopt});
}

}  // namespace voxmere::meeting::mic_start
