#pragma once
// Settings supplied with the build (CMake cache variables, see cmake/settings.cmake).

#include <string_view>

namespace voxmere::settings {
}  // namespace voxmere::settings
