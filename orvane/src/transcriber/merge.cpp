/*
 * Joins the trimmed texts of consecutive results with a separator, leaving out blank ones, and
 * appends all their segments in order. For example, " a ", "" and "b" with " | " give "a | b".
 */
#include "orvane/transcriber/merge.h"

#include <cstdint>
#include <optional>

#include "orvane/text/utf8.h"

namespace orvane::transcriber::merge {

std::string_view trim_white_space(std::string_view text) { return text::trim_white_space(text); }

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
  // Segments stay absent unless at least one result has one. A single pass counts first so one
  // reserve covers the whole copy.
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
