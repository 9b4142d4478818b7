#pragma once
// The Moonshine runtime as the model engine sees it: whether it can be opened, and loading Moonshine
// Tiny for the cache. The runtime binding fills these in; until then the runtime is never found.

#include <filesystem>

#include "engine/model_cache.h"
#include "error.h"

namespace voxmere::engine::moonshine {

// Finds, opens and resolves the runtime, then closes it again.
Result<void> probe_runtime();

// Loads Moonshine Tiny from its model directory with partial decoding off.
Result<LoadedModel> load_for_cache(const std::filesystem::path& model_dir);

}  // namespace voxmere::engine::moonshine
