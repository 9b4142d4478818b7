#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "error.h"
#include "model_id.h"

namespace voxmere::engine {

// The one-shot transcription: loads (or reuses) the model and returns the text of 16 kHz mono samples.
Result<std::string> transcribe(const std::filesystem::path& model_dir, models::ModelId model,
                               std::span<const float> samples);

}  // namespace voxmere::engine
