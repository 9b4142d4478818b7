#pragma once
// Transcription of a recording after it was recorded.

#include <filesystem>
#include <string>

#include "error.h"
#include "model_id.h"
#include "protocol.h"

namespace voxmere::meeting::postprocess {

struct RetranscribeResult {
  std::string transcript_path;
  bool transcript_empty = false;
};

Result<RetranscribeResult> retranscribe(const std::filesystem::path& dir, const std::string& recording_id,
                                        const std::filesystem::path& model_dir, models::ModelId model,
                                        const protocol::EventSender& events);

}  // namespace voxmere::meeting::postprocess
