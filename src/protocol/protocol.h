#pragma once
// Everything the service tells the host: one JSON object per line on standard output, written whole
// under one lock. Responses and events enter one ordered queue served by one writer thread, so a line
// never overtakes another queued before it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/error.h"
#include "protocol/recording_status.h"
#include "util/channel.h"

namespace voxmere::protocol {

// JSON values keep their object keys in ascending byte order (std::map), at every level.
using Json = nlohmann::json;

// The sending end of the event channel: finished JSON texts, one object each, without line end.
using EventSender = util::Sender<std::string>;

// Compact text of a value; never throws (invalid UTF-8 is replaced), non-finite numbers are null.
std::string to_line(const Json& value);

// Queues the line; the writer adds "\n" and writes it whole under the standard-output lock. A failed
// write is dropped; a full non-blocking pipe is waited for.
void write_stdout(std::string_view line);

// Waits up to `timeout` until every line queued before the call has been written; false on time-out.
bool drain_output(std::chrono::milliseconds timeout);

void send_response_ok(std::string_view id, Json result);
void send_response_err(std::string_view id, const TranscriptionError& error);

// How many responses the calling thread has sent so far (to tell whether a failed worker answered).
std::uint64_t responses_sent_by_this_thread();

// Starts the output writer thread (once) and returns the sending end of its queue. Exits the process
// with a "failed to spawn thread" message when the thread cannot be started.
EventSender spawn_event_writer();

// Serialises and sends an event object; a closed channel drops it.
void send_event(const EventSender& events, const Json& event);

void emit_recording_state(const EventSender& events, state::RecordingStatus status);
void emit_meeting_recording_state(const EventSender& events, std::string_view recording_id, std::string_view state,
                                  std::optional<std::string_view> system_audio = std::nullopt,
                                  std::optional<std::string_view> message = std::nullopt);

}  // namespace voxmere::protocol
