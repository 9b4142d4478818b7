#pragma once
// The voice-activity model file: kept verified under the model directory, downloaded when it is
// missing or damaged. It belongs to no catalog row and has no request of its own.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "orvane/vad/silero.h"
#include "protocol/error.h"

namespace voxmere::vad_model {

// Guards the provisioning in flight: callers for one model directory that meet share one attempt, and
// a later one finds the file an earlier one downloaded. Not held during the download itself.
extern std::mutex DOWNLOAD_LOCK;

// Every ensure_vad_model call returns within this many seconds, plus the hashing of a file in place.
inline constexpr int kProvisionBoundSeconds = 60;

// <model dir>/silero-vad/silero_vad_v4.onnx
std::filesystem::path vad_model_path(const std::filesystem::path& model_dir);
// The source of the file on the model-hosting service.
std::string vad_model_url();

// The path of a verified voice-activity model, downloading it first when needed. Blocking, within
// kProvisionBoundSeconds; a caller that came while another caller's download ran gets that download's
// answer. While another service downloads into the same folder it waits for that one (never touching
// its partial file) and uses its file, or fails "busy" when that one ends without a file or outlasts
// the bound.
Result<std::filesystem::path> ensure_vad_model(const std::filesystem::path& model_dir);

// The loaded network of a voice-activity model file: its session is built once and kept for every
// later detector (dictations, meeting channels, offline passes), whose state stays their own. A file
// that changed since (a new download, another file at the path) is loaded anew. The library's
// errors (model not found, failed to load).
orvane::error::Result<std::shared_ptr<const orvane::vad::silero::SileroModel>> loaded_vad_model(
    const std::filesystem::path& path);

}  // namespace voxmere::vad_model
