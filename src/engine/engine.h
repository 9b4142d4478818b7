#pragma once
// The model engine's entry points that are not tied to one model handle.

#include <filesystem>
#include <span>
#include <string>

#include "protocol/error.h"
#include "protocol/model_id.h"

namespace voxmere::engine {

// Loads the model into the cache (warm-up and preload), admitted as background work.
Result<void> load_model(const std::filesystem::path& model_dir, models::ModelId model);

// Removes the model from the cache unless a recording or transcription uses it.
Result<void> unload_model(models::ModelId model);

// Marks the dictation model (never evicted for idleness) and drops every other unleased entry.
void set_interactive_model(models::ModelId model);

// True when the Moonshine runtime library can be opened with all its functions.
bool moonshine_runtime_available();

// Starts the idle-eviction thread; the process stops with "failed to spawn thread" when it cannot.
void spawn_idle_eviction();

// The one-shot transcription: returns the text of 16 kHz mono samples.
Result<std::string> transcribe(const std::filesystem::path& model_dir, models::ModelId model,
                               std::span<const float> samples);

}  // namespace voxmere::engine
