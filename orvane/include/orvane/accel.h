#pragma once
// Process-wide accelerator selector read by the session builder on every build.

#include <atomic>
#include <cstdint>

namespace orvane::accel {

// 0 = automatic: the CPU execution provider alone. Nothing in the system changes it.
inline std::atomic<std::uint8_t> ORT_ACCELERATOR{0};

}  // namespace orvane::accel
