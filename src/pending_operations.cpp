// Operations whose implementation has not landed yet answer here, each in one line, so that the
// rest of the service is complete around them. Each line goes when its operation arrives.
#include <fmt/format.h>

#include "engine/transcribe.h"

namespace voxmere::engine {

Result<std::string> transcribe(const std::filesystem::path&, models::ModelId, std::span<const float>) {
  return tl::make_unexpected(TranscriptionError::model("transcribe-file is not available in this build"));
}

}  // namespace voxmere::engine
