#pragma once
// Helpers of the engine tests: waiting for a condition, capturing standard error, and model
// directories holding the generated Parakeet-shaped networks.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/common.h"

namespace engine_test {

namespace fs = std::filesystem;

using test_common::eventually;
using test_common::StderrCapture;

inline fs::path fixture_model() { return fs::path(VOXMERE_FIXTURE_DIR) / "parakeet"; }
inline fs::path fixture_part(const std::string& name) { return fs::path(VOXMERE_FIXTURE_DIR) / "parakeet-parts" / name; }

// A model directory; `install` copies the generated model in under a model's wire name.
class ModelDir {
 public:
  ModelDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() / ("engine-models-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ModelDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Installs the generated model; `encoder` names a variant of the encoder from the parts directory.
  void install(const std::string& wire_name, const std::string& encoder = "") const {
    fs::path dir = path_ / wire_name;
    fs::create_directories(dir);
    for (const char* file : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
      fs::copy_file(fixture_model() / file, dir / file, fs::copy_options::overwrite_existing);
    }
    if (!encoder.empty()) {
      fs::copy_file(fixture_part(encoder), dir / "encoder-model.int8.onnx", fs::copy_options::overwrite_existing);
    }
  }

 private:
  fs::path path_;
};

// 1120 samples of our own plus the 4000 of the 250 ms leading silence make 4 whole frames.
inline constexpr std::size_t kPaddedLead = 1120;

// Audio whose frame `frame` (after `lead` samples) scripts the decoder-joint to emit `tokens` (see
// the fixture script). Ids 1, 2, 3 read "Hello, world".
inline std::vector<float> scripted_audio(std::vector<int> tokens, std::size_t lead = kPaddedLead, std::size_t frames = 5,
                                         std::size_t frame = 1) {
  constexpr std::size_t kFrame = 1280;
  std::vector<float> samples(lead + frames * kFrame, 0.0f);
  float* f = samples.data() + lead + frame * kFrame;
  f[0] = static_cast<float>(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) f[1 + k] = static_cast<float>(tokens[k]);
  f[33] = static_cast<float>(frame + 1);
  return samples;
}

}  // namespace engine_test
