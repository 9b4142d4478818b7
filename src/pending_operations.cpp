// Operations whose implementation has not landed yet answer here, one line each, so the rest of
// the service is complete around them. Each goes when its operation arrives.
#include <fmt/format.h>

#include "audio/devices.h"
#include "capture.h"
#include "meeting/import.h"
#include "meeting/meeting.h"
#include "meeting/postprocess.h"
#include "meeting/recovery.h"
#include "system_audio/permission.h"

namespace voxmere {
namespace {
TranscriptionError unavailable(std::string_view type) {
  return TranscriptionError::model(fmt::format("{} is not available in this build", type));
}
auto refuse(std::string_view type) { return tl::make_unexpected(unavailable(type)); }
}  // namespace

void meeting::postprocess::run_deferred_span_pass(DeferredPassInput input, const protocol::EventSender& events) { protocol::emit_meeting_recording_state(events, input.recording_id, "error", std::nullopt, "deferred transcription is not available in this build"); }
void meeting::recovery::handle_finalize_error(const std::filesystem::path&, bool) {}  // keeps the spool until salvage arrives
Result<meeting::postprocess::RetranscribeResult> meeting::postprocess::retranscribe(const std::filesystem::path&, const std::string&, const std::filesystem::path&, models::ModelId, const protocol::EventSender&) { return refuse("retranscribe-meeting-recording"); }
Result<meeting::import::ImportResult> meeting::import::import_recording(const std::filesystem::path&, const std::filesystem::path&, const std::string&, const std::filesystem::path&, models::ModelId, const protocol::EventSender&) { return refuse("import-meeting-recording"); }

}  // namespace voxmere

