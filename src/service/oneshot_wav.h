#pragma once
// Reading the one-shot mode's WAV file: mono, 16 kHz, every declared sample as a float.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace voxmere::cli {

// The longest file the one-shot mode takes. It encodes the whole file in one run, and the encoder's
// full attention grows with the square of its length: at 80 ms per encoder frame, 8 heads and 32-bit
// scores, 20 minutes (15,000 frames) already need about 7 GB per attention layer, an hour about 65 GB.
inline constexpr std::uint32_t kOneShotMaxSeconds = 20 * 60;

// The error is the complete message for standard error.
tl::expected<std::vector<float>, std::string> read_oneshot_wav(const std::filesystem::path& path);

}  // namespace voxmere::cli
