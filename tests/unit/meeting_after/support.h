#pragma once
// Recordings for the after-the-meeting tests: a model directory with the generated Parakeet-shaped
// model reading token plateaus (scripts/fixtures/make_plateau_fixture.py) and the real Silero VAD,
// spoken sentences carrying a plateau, and 16-bit WAV files of them.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/folder/dir_claim.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/spool/writer.h"
#include "models/vad_model.h"
#include "support/process.h"
#include "util/channel.h"

namespace after_test {

namespace fs = std::filesystem;

inline constexpr std::size_t kPlateau = 2000;  // longer than one 1280-sample frame plus its 34 script samples
inline constexpr float kHello = 1.0f / 1024;   // reads "Hello"
inline constexpr float kWorld = 3.0f / 1024;   // reads "world world world"

// A model directory holding "parakeet-tdt-0.6b-v2" and a verified voice-activity model.
inline void install_models(const fs::path& model_dir) {
  const fs::path model = model_dir / "parakeet-tdt-0.6b-v2";
  fs::create_directories(model);
  const fs::path generated = fs::path(VOXMERE_FIXTURE_DIR) / "parakeet";
  for (const char* file : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"}) {
    fs::copy_file(generated / file, model / file, fs::copy_options::overwrite_existing);
  }
  fs::copy_file(fs::path(VOXMERE_PLATEAU_FIXTURE_DIR) / "nemo128-plateau.onnx", model / "nemo128.onnx",
                fs::copy_options::overwrite_existing);
  const fs::path vad = voxmere::vad_model::vad_model_path(model_dir);
  fs::create_directories(vad.parent_path());
  fs::copy_file(VOXMERE_SILERO_MODEL, vad, fs::copy_options::overwrite_existing);
}

// Spools `samples` for one channel of `dir` and returns its segments.
inline std::vector<fs::path> spool_channel(const fs::path& dir, voxmere::meeting::transcript::Channel channel,
                                           const std::vector<float>& samples) {
  auto writer = voxmere::meeting::spool::SpoolWriter::create(dir, channel);
  EXPECT_TRUE(writer);
  EXPECT_TRUE(writer->write(samples));
  auto segments = std::move(*writer).finish();
  EXPECT_TRUE(segments);
  return *segments;
}

inline std::vector<float> sentence() {
  static const std::vector<float> samples = [] {
    std::ifstream in(fs::path(VOXMERE_PLATEAU_FIXTURE_DIR) / "sentence_16k.wav", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                               (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
      out.push_back(v / 32768.0f);
    }
    return out;
  }();
  return samples;
}

// Appends `secs` of silence.
inline void silence(std::vector<float>& audio, double secs) {
  audio.insert(audio.end(), static_cast<std::size_t>(secs * 16000), 0.0f);
}

// Appends the sentence with a plateau of `value` in its middle; returns the plateau's start sample.
inline std::size_t speak(std::vector<float>& audio, float value) {
  const auto s = sentence();
  const std::size_t half = s.size() / 2;
  audio.insert(audio.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(half));
  const std::size_t at = audio.size();
  audio.insert(audio.end(), kPlateau, value);
  audio.insert(audio.end(), s.begin() + static_cast<std::ptrdiff_t>(half), s.end());
  return at;
}

inline void put_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A PCM WAV file of 16-bit samples (interleaved when `channels` > 1).
inline void write_pcm16(const fs::path& path, const std::vector<std::int16_t>& pcm, std::uint32_t rate = 16000,
                        std::uint16_t channels = 1) {
  auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string data;
  data.reserve(pcm.size() * 2);
  for (std::int16_t s : pcm) le(data, static_cast<std::uint16_t>(s), 2);
  std::string out = "RIFF";
  le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, channels, 2);
  le(out, rate, 4);
  le(out, rate * channels * 2u, 4);
  le(out, channels * 2u, 2);
  le(out, 16, 2);
  out += "data";
  le(out, data.size(), 4);
  out += data;
  put_file(path, out);
}

// The same from float samples, converted as the spool converts.
inline void write_wav16(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate = 16000,
                        std::uint16_t channels = 1) {
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (float s : samples) pcm.push_back(voxmere::meeting::spool::to_i16(s));
  write_pcm16(path, pcm, rate, channels);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Collects the event lines sent on a channel of its own.
struct Events {
  Events() {
    auto [tx, rx] = voxmere::util::make_channel<std::string>();
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto line = receiver.try_recv()) out.push_back(*line);
    return out;
  }
  voxmere::util::Sender<std::string> sender;
  voxmere::util::Receiver<std::string> receiver;
};

// The deferred pass as a stop runs it: holding the recording directory's claim.
inline void run_deferred_span_pass(voxmere::meeting::postprocess::DeferredPassInput input,
                                   const voxmere::util::Sender<std::string>& events) {
  auto claim = voxmere::meeting::DirClaim::acquire(input.dir);
  ASSERT_TRUE(claim) << claim.error().message;
  voxmere::meeting::postprocess::run_deferred_span_pass(std::move(input), events, std::move(*claim));
}

inline std::string state_event(const std::string& id, const std::string& state, const std::string& message = "") {
  if (message.empty()) return R"({"event":"meeting-recording-state","recordingId":")" + id + R"(","state":")" + state + "\"}";
  return R"({"event":"meeting-recording-state","message":)" + nlohmann::json(message).dump() + R"(,"recordingId":")" +
         id + R"(","state":")" + state + "\"}";
}

}  // namespace after_test
