#pragma once
// What the process tests of recording put in place: a model directory with the generated Parakeet
// model and the verified Silero VAD v4.

#include <filesystem>

namespace voxmere::testing {

// The generated model as parakeet-tdt-0.6b-v2 and Silero VAD v4 under `models`; files already there
// are kept.
inline void install_recording_models(const std::filesystem::path& models) {
  namespace fs = std::filesystem;
  fs::create_directories(models / "parakeet-tdt-0.6b-v2");
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet" / f, models / "parakeet-tdt-0.6b-v2" / f,
                  fs::copy_options::skip_existing);
  }
  fs::create_directories(models / "silero-vad");
  fs::copy_file(VOXMERE_SILERO_MODEL, models / "silero-vad" / "silero_vad_v4.onnx", fs::copy_options::skip_existing);
}

}  // namespace voxmere::testing
