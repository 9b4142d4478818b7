/*
 * Decides from an OS product version text whether process taps exist, by trimming whitespace and
 * reading the first two dot-separated parts as numbers.
 */
#include "system_audio/version.h"

#include <cstdint>
#include <optional>

namespace voxmere::system_audio {
namespace {

// Digits only; empty text, any other character, or a value past UINT32_MAX (checked in 64 bits
// before it could wrap) gives none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool version_supports_process_taps(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  auto dot = text.find('.');
  std::uint32_t major = parse_u32(text.substr(0, dot)).value_or(0);
  // No dot: "15" passes, "14" fails; an unreadable major counts as 0.
  if (dot == std::string_view::npos) return major > 14;
  std::string_view rest = text.substr(dot + 1);
  auto minor = parse_u32(rest.substr(0, rest.find('.')));
  // "14.4.1" reads minor 4 and passes; "14.x" has no minor and fails.
  return major > 14 || (major == 14 && minor && *minor >= 4);
}

}  // namespace voxmere::system_audio
