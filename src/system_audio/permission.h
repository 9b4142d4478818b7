#pragma once

#include <cstdint>

#include "protocol/error.h"

namespace voxmere::system_audio {

// 0 granted, 1 denied, 2 unsupported.
Result<std::uint8_t> prime_permission();

}  // namespace voxmere::system_audio
