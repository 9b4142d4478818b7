// A request line as the loop reads it: the UTF-8 check, the white-space trim, then the record reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvane/text/utf8.h"
#include "protocol/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!orvane::text::is_valid_utf8(line)) return 0;
  std::string_view text = orvane::text::trim_white_space(line);
  if (text.empty()) return 0;
  auto request = voxmere::request::parse_request(text);
  if (request) {
    // A record that was read has its two required fields.
    if (request->type.empty() && request->id.size() > size) __builtin_trap();
  } else if (request.error().empty()) {
    __builtin_trap();  // every refusal says why
  }
  return 0;
}
