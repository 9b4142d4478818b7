#pragma once
// Wire vocabulary: the request record and the state events carry it, so it sits beside them.

#include <cstdint>

namespace voxmere::capture {

// How the final dictation text reaches the host besides the stop response.
enum class TextDelivery : std::uint8_t { Events = 0, Response = 1 };

}  // namespace voxmere::capture
