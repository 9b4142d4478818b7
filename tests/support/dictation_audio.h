#pragma once
// Dictation audio for the synthetic Parakeet model: real speech (the espeak fixture at 16 kHz) that the
// voice-activity detector cuts into chunks, with windows that script the model's tokens.
//
// A chunk starts on a 480-sample detector frame and the model call adds 4000 samples of silence, so
// the model's 1280-sample frames fall on a multiple of 160 samples of the stream. Each window holds
// eight copies of one frame script, 160 samples apart: whichever the alignment, exactly one model
// frame starts on a copy. Elsewhere every sample on the 160 grid is made non-positive, so no other
// frame emits anything.

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace dictation_test {

inline constexpr std::size_t kGrid = 160;

struct ScriptWindow {
  double at_secs;
  std::vector<int> tokens;  // at most 10
};

inline std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  in.seekg(0, std::ios::end);
  v.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

inline std::vector<std::pair<double, double>> read_spans(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::pair<double, double>> spans;
  for (double a, b; in >> a >> b;) spans.emplace_back(a, b);
  return spans;
}

inline std::vector<float> scripted_speech(std::vector<float> speech, const std::vector<ScriptWindow>& windows) {
  for (std::size_t i = 0; i < speech.size(); i += kGrid) speech[i] = std::min(speech[i], 0.0f);
  int frame_id = 100;
  for (const auto& w : windows) {
    const std::size_t start = static_cast<std::size_t>(w.at_secs * 16000.0) / kGrid * kGrid;
    ++frame_id;
    for (std::size_t copy = 0; copy < 8; ++copy) {
      float* f = speech.data() + start + copy * kGrid;
      std::fill(f, f + 34, 0.0f);
      f[0] = static_cast<float>(w.tokens.size());
      for (std::size_t k = 0; k < w.tokens.size(); ++k) f[1 + k] = static_cast<float>(w.tokens[k]);
      f[33] = static_cast<float>(frame_id);
    }
  }
  return speech;
}

// The three sentences of the fixture, each scripted in its middle; the text the model then gives.
inline constexpr const char* kScriptedText = "Hello, world How are you? Fine.";

inline std::vector<float> scripted_fixture(const std::string& fixture_dir) {
  auto speech = read_f32(fixture_dir + "/speech_16k.f32");
  auto spans = read_spans(fixture_dir + "/speech_spans.txt");
  const std::vector<std::vector<int>> words{{1, 2, 3}, {9, 10, 11, 12}, {13, 8}};
  std::vector<ScriptWindow> windows;
  for (std::size_t i = 0; i < spans.size() && i < words.size(); ++i) {
    windows.push_back({(spans[i].first + spans[i].second) / 2.0, words[i]});
  }
  return scripted_speech(std::move(speech), windows);
}

}  // namespace dictation_test
