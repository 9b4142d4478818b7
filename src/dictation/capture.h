#pragma once
// The dictation capture session: "start-recording", the "speech-monitor" thread (level events,
// duration watchdog, early worker end), the stop with its finalize thread, and the text's publication.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dictation/state.h"
#include "protocol/error.h"
#include "protocol/protocol.h"
#include "protocol/request.h"
#include "protocol/text_delivery.h"

namespace voxmere::capture {

// The monitor's tick.
inline constexpr std::chrono::milliseconds kMonitorTick{50};
// Longest sessionId accepted with calendar partial mode, in bytes.
inline constexpr std::size_t kMaxSessionIdBytes = 128;

// Handles "start-recording" and writes its response.
void start_recording(request::Request request, const std::filesystem::path& model_dir,
                     const std::shared_ptr<state::TranscriptionState>& state, const protocol::EventSender& events);

// Stops the dictation of `generation` (any when none); answers `request_id` when the text is ready.
// Without a request id (the watchdog) the text goes out as a "text" event.
void finalize_recording(const std::shared_ptr<state::TranscriptionState>& state, const protocol::EventSender& events,
                        std::optional<std::string> request_id, std::optional<std::uint64_t> generation,
                        TextDelivery delivery);

// The calendar session whose text goes out as an event (a watchdog stop has no response to carry it):
// the keys the host reads on "partial", so that it can route the text.
struct SessionKeys {
  std::string session_id;
  std::uint64_t generation = 0;
};

// Queues "text" when due (a non-empty text not delivered by response), with `sessionId` and
// `generation` when it belongs to a session, then "recording-state" "idle".
void publish_result(const protocol::EventSender& events, const Result<std::string>& result, TextDelivery delivery,
                    const std::optional<SessionKeys>& session = std::nullopt);

// Starts "speech-monitor" for the recording of `generation`; `watchdog` in whole seconds.
void spawn_monitor_thread(std::shared_ptr<state::TranscriptionState> state, protocol::EventSender events,
                          std::optional<std::uint64_t> watchdog, std::uint64_t generation);

}  // namespace voxmere::capture
