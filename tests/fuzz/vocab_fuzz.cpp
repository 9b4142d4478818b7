// vocab.txt as the model load reads it: valid UTF-8 only, then the token table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvane/decode/tokens.h"
#include "orvane/text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!orvane::text::is_valid_utf8(text)) return 0;
  auto vocab = orvane::decode::tokens::parse_vocab(text);
  if (vocab && vocab->blank_id && static_cast<std::size_t>(*vocab->blank_id) >= vocab->tokens.size()) {
    __builtin_trap();
  }
  return 0;
}
