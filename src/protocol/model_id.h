#pragma once
// The three models the service knows, and their spellings on the wire and on the command line. The
// request record carries a model id, so the id sits with the wire; the catalog is in models/.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace voxmere::models {

enum class ModelId : std::uint8_t { ParakeetV2 = 0, ParakeetV3 = 1, MoonshineTinyEn = 2 };

inline constexpr std::array kAllModels{ModelId::ParakeetV2, ModelId::ParakeetV3, ModelId::MoonshineTinyEn};
// The number of catalog models, for tables indexed by model.
inline constexpr std::size_t kModelCount = kAllModels.size();

// Wire name, which is also the model's directory name under the model directory.
std::string_view wire_name(ModelId id);
// Exact, case-sensitive match of a wire name.
std::optional<ModelId> from_wire_name(std::string_view text);
// Command-line spellings: the wire names and ParakeetV2, ParakeetV3, MoonshineTinyEn.
tl::expected<ModelId, std::string> parse_cli(std::string_view text);

bool is_parakeet(ModelId id);

}  // namespace voxmere::models
