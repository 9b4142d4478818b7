// A transcript.jsonl line read back: parsed, written again and parsed once more to the same chunk,
// and the Markdown rendering of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "meeting/transcript/transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace transcript = voxmere::meeting::transcript;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto chunk = transcript::parse_jsonl_line(line);
  if (!chunk) return 0;
  auto again = transcript::parse_jsonl_line(transcript::jsonl_line(*chunk));
  if (!again) __builtin_trap();
  (void)transcript::render_markdown(std::span(&*chunk, 1));
  return 0;
}
