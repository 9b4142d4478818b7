#pragma once
// After a meeting stop could not finish a channel: keep what the spool holds as audio files.

#include <filesystem>

namespace voxmere::meeting::recovery {

// Joins the spool into the channel and mixed audio files when the recording keeps its audio, then
// deletes the spool. Never fails; problems are logged.
void handle_finalize_error(const std::filesystem::path& dir, bool keep_audio);

}  // namespace voxmere::meeting::recovery
