#pragma once
// Builds WAV files byte by byte, for formats and defects the project's writer never produces.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/test_files.h"

namespace voxmere::testing {

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// `data` holds the raw sample bytes; `declared_data_bytes` (when not -1) overrides the data chunk size.
inline std::string wav_bytes(std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bits, const std::string& data, std::int64_t declared_data_bytes = -1) {
  std::string out = "RIFF";
  std::uint32_t data_size = declared_data_bytes < 0 ? static_cast<std::uint32_t>(data.size())
                                                    : static_cast<std::uint32_t>(declared_data_bytes);
  put_le(out, 36 + data_size, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, format_tag, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  std::uint16_t block = static_cast<std::uint16_t>(channels * (bits / 8));
  put_le(out, rate * block, 4);
  put_le(out, block, 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, data_size, 4);
  out += data;
  return out;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

}  // namespace voxmere::testing
