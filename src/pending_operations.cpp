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

Result<std::uint8_t> system_audio::prime_permission() { return refuse("prime-system-audio-permission"); }

}  // namespace voxmere

