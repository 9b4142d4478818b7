/*
 * Converts model ids to and from their wire names, and also accepts the enum spellings when
 * parsing command-line input.
 */
#include "protocol/model_id.h"

#include <fmt/format.h>

namespace voxmere::models {

// Any value outside the two Parakeet cases falls through to the Moonshine name.
std::string_view wire_name(ModelId id) {
  switch (id) {
    case ModelId::ParakeetV2: return "parakeet-tdt-0.6b-v2";
    case ModelId::ParakeetV3: return "parakeet-tdt-0.6b-v3";
    case ModelId::MoonshineTinyEn: break;
  }
  return "moonshine-tiny-en";
}

std::optional<ModelId> from_wire_name(std::string_view text) {
  for (ModelId id : kAllModels) {
    if (wire_name(id) == text) return id;
  }
  return std::nullopt;
}

// Wire names are tried first, then the exact enum spellings; matching is case-sensitive.
tl::expected<ModelId, std::string> parse_cli(std::string_view text) {
  if (auto id = from_wire_name(text)) return *id;
  if (text == "ParakeetV2") return ModelId::ParakeetV2;
  if (text == "ParakeetV3") return ModelId::ParakeetV3;
  if (text == "MoonshineTinyEn") return ModelId::MoonshineTinyEn;
  return tl::make_unexpected(fmt::format(
      "Unknown model id: {}. Expected parakeet-tdt-0.6b-v2, parakeet-tdt-0.6b-v3, or moonshine-tiny-en", text));
}

bool is_parakeet(ModelId id) { return id != ModelId::MoonshineTinyEn; }

}  // namespace voxmere::models
