// An ONNX Runtime library older than the build's: a clear error, never a crash.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/wav_bytes.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The four files that install_fixture copies for a Parakeet model. If one of them is missing from
// the fixture directory, copy_file throws and the test fails before the binary runs.
const char* const kFiles[] = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"};

// Creates model_dir/model first because copy_file does not create parent directories. copy_file
// also throws if a target already exists, so install each model name only once per directory.
void install_fixture(const fs::path& model_dir, const std::string& model) {
  fs::path fixture = fs::path(VOXMERE_FIXTURE_DIR) / "parakeet";
  fs::create_directories(model_dir / model);
  for (const char* file : kFiles) fs::copy_file(fixture / file, model_dir / model / file);
}

// The sanitizer runtime must not insist on coming first when a library is preloaded beside it.
std::vector<std::string> preload(const std::string& library, std::vector<std::string> more = {}) {
  // Tells the sanitizer runtime to skip its link-order check so a preloaded library may come
  // before it, to skip leak detection, and to abort on an error.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1";
  // The caller's extra variables come first, because more is taken by value and appended to here.
  more.push_back("LD_PRELOAD=" + library);
  more.push_back(asan);
  return more;
}

TEST(OnnxRuntimeVersion, AnOlderLibraryIsAClearErrorNotACrash) {
  TempDir dir;
  install_fixture(dir / "models", "parakeet-tdt-0.6b-v2");
  // 8000 zero samples at 16 kHz make half a second of silence, so the WAV is read without trouble
  // and the failure can only come from loading the runtime.
  write_file(dir / "a.wav", wav_bytes(1, 1, 16000, 16, pcm16(std::vector<std::int16_t>(8000, 0))));
  auto run = run_binary({"--model-dir", (dir / "models").string(), "transcribe-file", "--model", "ParakeetV2", "--wav",
                         (dir / "a.wav").string()},
                        std::chrono::seconds(60), preload(VOXMERE_OLD_ONNXRUNTIME));
  // Status 1 is the ordinary refusal exit; a crash would end with a signal instead.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("ONNX Runtime 1.10.0 does not provide API version 23; this build needs ONNX Runtime 1.23 "
                         "or newer"),
            std::string::npos)
      << run.err;
  // An empty standard output means no partial transcript was printed before the error.
  EXPECT_TRUE(run.out.empty());

  // The service answers a load with the same error and goes on.
  auto service = ServiceProcess::service(dir / "models", preload(VOXMERE_OLD_ONNXRUNTIME));
  // Selecting the meeting model only records the choice and succeeds; the runtime is touched only
  // on preload-meeting.
  ASSERT_EQ(service->request_line({{"id", "s"}, {"type", "set-meeting-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}}),
            R"({"id":"s","ok":true,"result":null})");
  // The version error comes back as an ok:false answer instead of ending the process.
  auto loaded = json::parse(service->request_line({{"id", "p"}, {"type", "preload-meeting"}}));
  EXPECT_EQ(loaded["ok"], false);
  EXPECT_NE(loaded["error"]["message"].get<std::string>().find("does not provide API version"), std::string::npos)
      << loaded.dump();
  // An answer after the failed load shows that the loop kept running.
  EXPECT_EQ(service->request_line({{"id", "g"}, {"type", "get-state"}}), R"({"id":"g","ok":true,"result":"idle"})");
}

}  // namespace
}  // namespace voxmere::testing
