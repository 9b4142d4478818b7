// Operations whose implementation has not landed yet answer here, one line each, so the rest of
// the service is complete around them. Each goes when its operation arrives.
#include <fmt/format.h>

#include "audio/devices.h"
#include "capture.h"
#include "meeting/import.h"
#include "meeting/meeting.h"
#include "meeting/postprocess.h"
#include "system_audio/permission.h"

namespace voxmere {
namespace {
// Each refused operation reports the error kind modelError with the message "<type> is not
// available in this build", e.g. "retry-meeting-microphone is not available in this build".
TranscriptionError unavailable(std::string_view type) {
  return TranscriptionError::model(fmt::format("{} is not available in this build", type));
}
// tl::unexpected carries no value type, so this one helper converts to whichever Result<T> each
// signature below returns, Result<void> included.
auto refuse(std::string_view type) { return tl::make_unexpected(unavailable(type)); }
}  // namespace

// Both phases of a meeting start answer as start-meeting-recording, so the host sees one operation
// name whichever phase it reached; every argument is ignored and nothing is reserved or changed.
Result<void> meeting::MeetingState::reserve_start(const std::string&, const std::filesystem::path&) { return refuse("start-meeting-recording"); }
Result<std::string> meeting::MeetingState::start_recording_reserved(StartOptions, const protocol::EventSender&) { return refuse("start-meeting-recording"); }
Result<meeting::StopResult> meeting::MeetingState::stop_recording(const std::string&, const protocol::EventSender&) { return refuse("stop-meeting-recording"); }
Result<void> meeting::MeetingState::cancel_recording(const std::string&) { return refuse("cancel-meeting-recording"); }
Result<void> meeting::MeetingState::retry_microphone(const std::string&) { return refuse("retry-meeting-microphone"); }
Result<void> meeting::MeetingState::rearm_capture(const std::string&) { return refuse("rearm-meeting-capture"); }
// These take the same refusal as the meeting operations: no path is read or written and no event
// goes out on the given sender.
Result<meeting::postprocess::RetranscribeResult> meeting::postprocess::retranscribe(const std::filesystem::path&, const std::string&, const std::filesystem::path&, models::ModelId, const protocol::EventSender&) { return refuse("retranscribe-meeting-recording"); }
Result<meeting::import::ImportResult> meeting::import::import_recording(const std::filesystem::path&, const std::filesystem::path&, const std::string&, const std::filesystem::path&, models::ModelId, const protocol::EventSender&) { return refuse("import-meeting-recording"); }
Result<std::uint8_t> system_audio::prime_permission() { return refuse("prime-system-audio-permission"); }

}  // namespace voxmere

