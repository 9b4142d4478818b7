#pragma once
// The one UTF-8 decoder and Unicode White_Space test of the project (the service uses it too):
// validation, decoding one code point, and trimming white space at the ends of a text.

#include <cstddef>
#include <string_view>

namespace orvane::text {

// Decodes the code point starting at byte `i` into `out` and returns its length. A byte that does
// not start a well-formed sequence (stray, overlong, surrogate, past U+10FFFF or cut short) is
// returned as U+FFFD with length 1, so any bytes can be walked safely.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out);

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
