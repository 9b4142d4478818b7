#pragma once

#include <string_view>

namespace voxmere::system_audio {

// Whether an OS product version text ("14.4", "15", "14.3.1") is new enough for process taps:
// 14.4 or later. Each part counts only when it is wholly a decimal unsigned 32-bit number.
bool version_supports_process_taps(std::string_view product_version);

}  // namespace voxmere::system_audio
