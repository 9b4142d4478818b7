#include "orvane/transcriber/merge.h"

#include <cstdint>
#include <optional>

namespace orvane::transcriber::merge {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space code point starting at `pos`, or 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  std::size_t len;
  char32_t c;
  if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; }
  else return 0;  // four-byte sequences hold no white space; stray bytes are not white space
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return is_white_space(c) ? len : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t n = white_space_at(text, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

TranscriptionResult merge_sequential_with_separator(std::span<const TranscriptionResult> results,
                                                    std::string_view separator) {
  TranscriptionResult merged;
  bool first = true;
  std::size_t segment_count = 0;
  for (const auto& r : results) {
    const std::string_view t = trim_white_space(r.text);
    if (!t.empty()) {
      if (!first) merged.text.append(separator);
      merged.text.append(t);
      first = false;
    }
    if (r.segments) segment_count += r.segments->size();
  }
  if (segment_count > 0) {
    std::vector<TranscriptionSegment> segments;
    segments.reserve(segment_count);
    for (const auto& r : results) {
      if (r.segments) segments.insert(segments.end(), r.segments->begin(), r.segments->end());
    }
    merged.segments = std::move(segments);
  }
  return merged;
}

}  // namespace orvane::transcriber::merge
