/*
 * Decodes UTF-8 one code point at a time, turning any malformed sequence into U+FFFD that consumes
 * a single byte. Validation and White_Space trimming from either end are both built on this
 * decoder.
 */
#include "orvane/text/utf8.h"

namespace orvane::text {

// Precondition: i < s.size(). Returns the number of bytes consumed and stores the code point in
// out.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  // Lead bytes C0, C1 and those above F4 can only start overlong or out-of-range sequences, so
  // they are refused here.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    out = kReplacement;
    return 1;
  }
  if (i + len > s.size()) {
    out = kReplacement;
    return 1;
  }
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
  // example, E2 82 AC builds up 0x02, then 0x82, then 0x20AC.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      out = kReplacement;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (below the minimum for the length), values past U+10FFFF, and
  // surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out = kReplacement;
    return 1;
  }
  out = c;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode_at(s, i, c);
    // A real U+FFFD takes three bytes; the replacement for a bad byte takes one.
    if (len == 1) return false;
    i += len;
  }
  return true;
}

std::string_view trim_start_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(s, i, c);
    if (!is_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end_white_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The last code point starts at most three bytes back; it must end exactly at `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t len = decode_at(s, start, c);
    // A sequence that decodes short of `end` is malformed, so trimming stops there.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace orvane::text
