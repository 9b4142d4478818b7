#pragma once
// Transcription of a recording after it was recorded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "model_id.h"
#include "protocol.h"

namespace voxmere::meeting::postprocess {

struct RetranscribeResult {
  std::string transcript_path;
  bool transcript_empty = false;
};

// A stretch of a channel that was spooled but not transcribed live: (start ms, end ms) of the recording.
using DeferredSpan = std::pair<std::uint64_t, std::uint64_t>;

struct DeferredPassInput {
  std::filesystem::path dir;
  std::string recording_id;
  std::filesystem::path model_dir;
  std::vector<std::filesystem::path> me_segments;
  std::vector<DeferredSpan> me_spans;
  std::vector<std::filesystem::path> them_segments;
  std::vector<DeferredSpan> them_spans;
  models::ModelId model;
};

// The pass a stop starts when a channel deferred spans: transcribes them from the spool, rewrites both
// transcript files, deletes the spool; its outcome goes out as "meeting-recording-state" events.
void run_deferred_span_pass(DeferredPassInput input, const protocol::EventSender& events);

Result<RetranscribeResult> retranscribe(const std::filesystem::path& dir, const std::string& recording_id,
                                        const std::filesystem::path& model_dir, models::ModelId model,
                                        const protocol::EventSender& events);

}  // namespace voxmere::meeting::postprocess
