#pragma once
// Reading the one-shot mode's WAV file: mono, 16 kHz, every declared sample as a float.

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace voxmere::cli {

// The error is the complete message for standard error.
tl::expected<std::vector<float>, std::string> read_oneshot_wav(const std::filesystem::path& path);

}  // namespace voxmere::cli
