#pragma once
// Dictation's voice-activity model.

#include <filesystem>

#include "error.h"

namespace voxmere::incremental {

// "silero_vad_v4.onnx" beside the running executable when there is one, else the verified copy
// under the model directory (downloaded when missing or damaged).
Result<std::filesystem::path> prepare_vad(const std::filesystem::path& model_dir);

}  // namespace voxmere::incremental
