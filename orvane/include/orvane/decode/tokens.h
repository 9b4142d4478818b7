#pragma once
// The token vocabulary file ("vocab.txt"): one "<token> <id>" entry per line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"

namespace orvane::decode::tokens {

// Ids at or above this bound fail the load: the file arrives without a digest and must not make us
// allocate without limit (the largest real vocabulary has 8193 entries).
inline constexpr std::uint64_t MAX_TOKEN_ID = 1'000'000;
// Far above any real vocabulary (Parakeet's is about 100 KB); a larger file is a configuration error.
inline constexpr std::size_t MAX_VOCAB_BYTES = 16u << 20;

struct Vocabulary {
  std::vector<std::string> tokens;  // indexed by id; U+2581 already replaced by a space
  std::optional<std::int32_t> blank_id;  // the id of "<blk>", when present
};

// Parses vocabulary text (see load_vocab). Fails only on an id of MAX_TOKEN_ID or more (Config).
error::Result<Vocabulary> parse_vocab(std::string_view text);

// Reads and parses the file. A read failure or invalid UTF-8 is an Io error.
error::Result<Vocabulary> load_vocab(const std::filesystem::path& path);

}  // namespace orvane::decode::tokens
