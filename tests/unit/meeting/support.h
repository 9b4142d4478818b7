#pragma once
// Shared pieces of the meeting tests: the generated Parakeet-shaped model installed in a model
// directory, the speech recording with pauses turned into audio that scripts that model's tokens,
// and a capture of standard error.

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

#include "support/process.h"

namespace meeting_test {

namespace fs = std::filesystem;

inline std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  in.seekg(0, std::ios::end);
  v.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A model directory holding the generated model as parakeet-tdt-0.6b-v2, for the whole test run.
inline const fs::path& model_dir() {
  static voxmere::testing::TempDir dir;
  static bool installed = [] {
    const fs::path target = dir.path() / "parakeet-tdt-0.6b-v2";
    fs::create_directories(target);
    for (const char* file : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
      fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet" / file, target / file,
                    fs::copy_options::overwrite_existing);
    }
    return true;
  }();
  (void)installed;
  return dir.path();
}

inline fs::path silero_model() { return VOXMERE_SILERO_MODEL; }

struct Sentence {
  double start;  // seconds
  double end;
  std::string text;  // what the scripted model reads in it
};

// The 16 kHz speech recording (three sentences between pauses) with a token script for the
// generated model half a second into each sentence. Chunks start on detector frames (480 samples)
// and model frames are 1280 samples, so every model frame starts on a multiple of 160: the script is
// written at the start of 8 consecutive 160-sample stretches, and exactly one model frame of the
// chunk starts on one of them. Everywhere else the count sample is 0, so frames of noise or speech
// emit nothing. The detector still hears the speech.
inline constexpr double kScriptDelay = 0.5;  // seconds into each sentence

struct ScriptedSpeech {
  std::vector<float> samples;
  std::vector<Sentence> sentences;
};

inline const ScriptedSpeech& scripted_speech() {
  static const ScriptedSpeech speech = [] {
    ScriptedSpeech s;
    s.samples = read_f32(fs::path(VOXMERE_VAD_FIXTURE_DIR) / "speech_16k.f32");
    std::ifstream spans(fs::path(VOXMERE_VAD_FIXTURE_DIR) / "speech_spans.txt");
    const std::vector<std::vector<int>> tokens = {{1, 2, 3, 4}, {9, 10, 11, 12}, {13, 8}};
    const std::vector<std::string> texts = {"Hello, world!", "How are you?", "Fine."};
    for (std::size_t p = 0; p < s.samples.size(); p += 160) s.samples[p] = 0.0f;
    double a, b;
    for (std::size_t i = 0; spans >> a >> b && i < tokens.size(); ++i) {
      s.sentences.push_back({a, b, texts[i]});
      const std::size_t burst = (static_cast<std::size_t>((a + kScriptDelay) * 16000) / 160 + 1) * 160;
      for (std::size_t p = burst; p < burst + 8 * 160; p += 160) {
        s.samples[p] = static_cast<float>(tokens[i].size());
        for (std::size_t k = 0; k < tokens[i].size(); ++k) s.samples[p + 1 + k] = static_cast<float>(tokens[i][k]);
        s.samples[p + 33] = static_cast<float>(i + 1);
      }
    }
    return s;
  }();
  return speech;
}

// Sends file descriptor 2 to a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = fs::temp_directory_path() / ("meeting-stderr-" + std::to_string(::getpid()) + ".txt");
    std::fflush(stderr);
    saved_ = ::dup(2);
    FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

}  // namespace meeting_test
