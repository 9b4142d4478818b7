#pragma once
// Import of an audio file as a meeting recording.

#include <cstdint>
#include <filesystem>
#include <string>

#include "meeting/folder/dir_claim.h"
#include "protocol/error.h"
#include "protocol/model_id.h"
#include "protocol/protocol.h"

namespace voxmere::meeting::import {

struct ImportResult {
  std::string transcript_path;
  bool transcript_empty = false;
  std::uint64_t duration_ms = 0;
};

// Refuses paths that `checked_path_field` / `check_recording_dir` refuse, and a directory that another
// writer holds ("busy"), before anything is read or written.
Result<ImportResult> import_recording(const std::filesystem::path& source_path, const std::filesystem::path& dir,
                                      const std::string& recording_id, const std::filesystem::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events);
// The same for a caller that has checked the paths and holds `claim` on `dir` (the request handler
// takes it on the request loop, so that requests written together claim in the order written).
Result<ImportResult> import_recording(const std::filesystem::path& source_path, const std::filesystem::path& dir,
                                      const std::string& recording_id, const std::filesystem::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events, DirClaim claim);

}  // namespace voxmere::meeting::import
