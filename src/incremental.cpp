/*
 * Finds the voice-activity model: silero_vad_v4.onnx beside the running executable if it is a
 * regular file there, else the model directory's copy.
 */
#include "incremental.h"

#include "vad_model.h"

namespace voxmere::incremental {

Result<std::filesystem::path> prepare_vad(const std::filesystem::path& model_dir) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "silero_vad_v4.onnx";
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  return vad_model::ensure_vad_model(model_dir);
}

}  // namespace voxmere::incremental
