// The model engine as the host and the command line see it: the one-shot transcribe-file mode on a
// generated Parakeet-shaped model, and model requests that load, fail to load and unload.
#include <cstring>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/wav_bytes.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kFiles[] = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"};

// Copies the four fixture files into `model_dir/model`; a non-empty `encoder` then overwrites the
// first of them with that file from `parakeet-parts`, so a folder looks installed but carries a
// different encoder.
void install_fixture(const fs::path& model_dir, const std::string& model, const std::string& encoder = "") {
  fs::path fixture = fs::path(VOXMERE_FIXTURE_DIR) / "parakeet";
  fs::create_directories(model_dir / model);
  for (const char* file : kFiles) fs::copy_file(fixture / file, model_dir / model / file);
  if (!encoder.empty()) {
    fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet-parts" / encoder, model_dir / model / kFiles[0],
                  fs::copy_options::overwrite_existing);
  }
}

// A 32-bit float WAV whose second frame (after the 250 ms of padding the one-shot adds) scripts the
// generated decoder to emit ids 1, 2, 3: "Hello, world".
fs::path write_hello_world(const fs::path& dir) {
  // 1120 + 5 × 1280 = 7520 samples, the count the one-shot reports as "Loaded 7520 samples
  // (0.5s)": 7520 / 16000 Hz is 0.47 s.
  std::vector<float> samples(1120 + 5 * 1280, 0.0f);
  // Skips the first 1120 samples and one 1280-sample frame to reach the frame the decoder reads.
  float* frame = samples.data() + 1120 + 1280;
  frame[0] = 3;
  frame[1] = 1;
  frame[2] = 2;
  frame[3] = 3;
  frame[33] = 2;
  // Four bytes per float, copied in host byte order as the WAV's data chunk.
  std::string data(samples.size() * 4, '\0');
  std::memcpy(data.data(), samples.data(), data.size());
  fs::path wav = dir / "hello.wav";
  // WAV format code 3 is IEEE float: one channel, 16 kHz, 32 bits per sample.
  write_file(wav, wav_bytes(3, 1, 16000, 32, data));
  return wav;
}

std::vector<std::string> oneshot(const fs::path& models, const std::string& model, const fs::path& wav) {
  return {"--model-dir", models.string(), "transcribe-file", "--model", model, "--wav", wav.string()};
}

// Both durations are printed with exactly three decimals; the line must end in a newline.
const std::regex kOneShotTiming(R"(\[speech-timing\] model_wait_ms=\d+\.\d{3} inference_ms=\d+\.\d{3}\n)");

TEST(EngineOneShot, TranscribesAWavFileWithTheCachedModel) {
  TempDir dir;
  install_fixture(dir / "models", "parakeet-tdt-0.6b-v2");
  // The model is named "ParakeetV2" here while its files sit under "parakeet-tdt-0.6b-v2"; the
  // one-shot still finds them.
  auto run = run_binary(oneshot(dir / "models", "ParakeetV2", write_hello_world(dir.path())));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Hello, world\n");
  EXPECT_NE(run.err.find("Loaded 7520 samples (0.5s) from "), std::string::npos) << run.err;
  EXPECT_TRUE(std::regex_search(run.err, kOneShotTiming)) << run.err;
  // The one-shot's timing line carries no `interactive=` field.
  EXPECT_EQ(run.err.find("interactive="), std::string::npos) << run.err;
}

TEST(EngineOneShot, FailuresEndWithTheDiagnosticFormAndNoTimingLine) {
  TempDir dir;
  fs::create_directories(dir / "models");
  // Only v3 is installed, with its encoder swapped. v2 and moonshine-tiny-en are absent and fail
  // as not-downloaded; v3 counts as ready but fails in inference.
  install_fixture(dir / "models", "parakeet-tdt-0.6b-v3", "encoder-long-length.onnx");
  fs::path wav = write_hello_world(dir.path());
  struct Row {
    std::string model;
    std::string diagnostic_prefix;
  };
  const Row rows[] = {
      {"parakeet-tdt-0.6b-v2",
       "Transcription failed: TranscriptionError { code: \"notLoaded\", message: \"Model parakeet-tdt-0.6b-v2 is not "
       "ready (state: not-downloaded). Download it first.\", status: None }\n"},
      {"parakeet-tdt-0.6b-v3",
       "Transcription failed: TranscriptionError { code: \"notLoaded\", message: \"Transcription inference failed: "
       "inference error: "},
      {"moonshine-tiny-en",
       "Transcription failed: TranscriptionError { code: \"notLoaded\", message: \"Model moonshine-tiny-en is not "
       "ready (state: not-downloaded). Download it first.\", status: None }\n"},
  };
  for (const Row& row : rows) {
    auto run = run_binary(oneshot(dir / "models", row.model, wav));
    // Every failure exits with status 1 and prints nothing on stdout.
    EXPECT_EQ(run.status, 1) << row.model;
    EXPECT_EQ(run.out, "") << row.model;
    // The v3 row checks only a prefix, since the inference error's own text follows it.
    EXPECT_NE(run.err.find(row.diagnostic_prefix), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[speech-timing]"), std::string::npos) << run.err;
  }
}

TEST(EngineService, ModelRequestsLoadFailAndUnload) {
  TempDir dir;
  fs::path models = dir / "models";
  install_fixture(models, "parakeet-tdt-0.6b-v2");
  // Four empty files count as installed, but they do not load.
  fs::create_directories(models / "parakeet-tdt-0.6b-v3");
  // Each temporary stream creates an empty file and closes it at once.
  for (const char* file : kFiles) std::ofstream(models / "parakeet-tdt-0.6b-v3" / file);

  auto service = ServiceProcess::service(models);
  auto listed = json::parse(service->request_line({{"id", "l"}, {"type", "list-models"}}));
  // Index 0 is v2 and index 1 is v3, so this relies on that order in the list.
  EXPECT_EQ(listed["result"]["models"][0]["state"], "ready");
  EXPECT_EQ(listed["result"]["models"][1]["state"], "ready");

  EXPECT_EQ(service->request_line({{"id", "m"}, {"type", "set-meeting-model"}, {"modelId", "parakeet-tdt-0.6b-v3"}}),
            R"({"id":"m","ok":true,"result":null})");
  // `set-meeting-model` succeeded, and loading fails only here, at preload, reported as notLoaded.
  auto failed = json::parse(service->request_line({{"id", "p"}, {"type", "preload-meeting"}}));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"]["kind"], "notLoaded");
  EXPECT_TRUE(failed["error"]["message"].get<std::string>().starts_with(
      "Failed to load model parakeet-tdt-0.6b-v3: inference error: "))
      << failed.dump();

  // A loaded model nobody leases is unloaded and its files removed. The voice-activity model is in
  // place so that the preload needs no download.
  fs::create_directories(models / "silero-vad");
  // With the voice-activity file already in place, the v2 preload below loads without going to the
  // network.
  fs::copy_file(fs::path(VOXMERE_THIRD_PARTY_DIR) / "models" / "silero_vad.onnx", models / "silero-vad" / "silero_vad_v4.onnx");
  EXPECT_EQ(service->request_line({{"id", "m2"}, {"type", "set-meeting-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}}),
            R"({"id":"m2","ok":true,"result":null})");
  auto loaded = json::parse(service->request_line({{"id", "p2"}, {"type", "preload-meeting"}}));
  EXPECT_EQ(loaded.dump(), R"({"id":"p2","ok":true,"result":null})");
  // v2 was just loaded by the preload, yet its deletion succeeds and removes the folder.
  EXPECT_EQ(service->request_line({{"id", "d"}, {"type", "delete-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}}),
            R"({"id":"d","ok":true,"result":null})");
  EXPECT_FALSE(fs::exists(models / "parakeet-tdt-0.6b-v2"));
  service->close_stdin();
  // Closing stdin ends the service, which must then exit with status 0.
  EXPECT_EQ(service->wait(), 0);
}

}  // namespace
}  // namespace voxmere::testing
