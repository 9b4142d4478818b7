#pragma once
// Moonshine Tiny in a dictation: its final text and its live preview come from native streams.

#include <filesystem>
#include <memory>

#include "dictation/incremental.h"

namespace voxmere::incremental::preview {

// The live preview of Moonshine Tiny: a native stream with partial text whose cancel flag nothing
// raises; each text it gives goes to `sink`.
Result<std::unique_ptr<Preview>> open_native(const std::filesystem::path& model_dir, state::PartialSink sink);

}  // namespace voxmere::incremental::preview
