#pragma once
// The one active meeting recording of the service.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "mic_detection/mic_detection.h"
#include "model_id.h"
#include "protocol.h"

namespace voxmere::meeting {

struct StartOptions {
  std::string recording_id;
  std::filesystem::path dir;
  bool keep_audio = false;
  models::ModelId model;
  std::optional<std::string> input_device;
  std::filesystem::path model_dir;
};

struct StopResult {
  std::string transcript_path;
  std::vector<std::string> audio_paths;
  bool transcript_empty = false;
  bool pending_transcription = false;
};

class MeetingState {
 public:
  MeetingState() = default;
  MeetingState(const MeetingState&) = delete;
  MeetingState& operator=(const MeetingState&) = delete;

  // Reserves the single meeting slot for a start.
  Result<void> reserve_start(const std::string& recording_id, const std::filesystem::path& dir);
  // Starts the reserved recording; returns the system-audio status text ("ok" or "unavailable").
  Result<std::string> start_recording_reserved(StartOptions options, const protocol::EventSender& events);
  Result<StopResult> stop_recording(const std::string& recording_id, const protocol::EventSender& events);
  Result<void> cancel_recording(const std::string& recording_id);
  Result<void> retry_microphone(const std::string& recording_id);
  Result<void> rearm_capture(const std::string& recording_id);
  Result<void> set_detection_enabled(bool enabled, const protocol::EventSender& events);

 private:
  std::mutex mutex_;
  mic_detection::DetectionState detection_;
};

}  // namespace voxmere::meeting
