#pragma once
// Small UTF-8 helpers: validation and Unicode White_Space at the ends of a text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::text {

bool is_valid_utf8(std::string_view text);

// Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
inline std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

}  // namespace orvane::text
