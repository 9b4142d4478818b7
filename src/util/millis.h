#pragma once
// Durations as fractional milliseconds, the unit of the service's timing logs and fields.

#include <chrono>

namespace voxmere::util {

inline double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return ms(std::chrono::steady_clock::now() - start);
}

}  // namespace voxmere::util
