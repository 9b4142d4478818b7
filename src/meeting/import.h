#pragma once
// Import of an audio file as a meeting recording.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.h"
#include "model_id.h"
#include "protocol.h"

namespace voxmere::meeting::import {

struct ImportResult {
  std::string transcript_path;
  bool transcript_empty = false;
  std::uint64_t duration_ms = 0;
};

Result<ImportResult> import_recording(const std::filesystem::path& source_path, const std::filesystem::path& dir,
                                      const std::string& recording_id, const std::filesystem::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events);

}  // namespace voxmere::meeting::import
