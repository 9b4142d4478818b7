// The voice-activity model fetched on a dictation's first use, from a server that trickles it: its
// download has a floor that a trickle cannot pass, so the stop is answered with the download's error
// instead of waiting for the whole file at 2 bytes a second (about ten days).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/https_server.h"
#include "models/vad_model.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDevice = "VadDownload_Pipe";

TEST(DownloadVad, ADictationWhoseVoiceActivityModelTricklesHasItsStopAnswered) {
  VOXMERE_REQUIRE_PULSE();
  if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
  TempDir dir;
  pulse::ScopedModule source(
      "module-pipe-source",
      std::vector<std::string>{"source_name=vaddlmic", "file=" + (dir.path() / "mic.fifo").string(),
                               "format=float32le", "rate=16000", "channels=1",
                               std::string("source_properties=device.description=") + kDevice});
  ASSERT_TRUE(source.loaded());
  HttpsServer server;
  const std::string vad_path = url_path(vad_model::vad_model_url());
  server.put(vad_path, read_file(VOXMERE_SILERO_MODEL));
  server.set_rule(vad_path, json{{"chunk", 2}, {"delay", 1}});

  const fs::path models = dir.path() / "models";
  install_recording_models(models);
  fs::remove_all(models / "silero-vad");
  auto service = ServiceProcess::service(models);
  std::vector<json> seen;
  auto request = [&](json r, std::chrono::seconds timeout = 20s) {
    const std::string id = r["id"];
    service->send(r);
    auto answer = service->response(id, timeout, &seen);
    EXPECT_TRUE(answer.has_value()) << id << "\n" << service->stderr_text();
    return answer.value_or(json());
  };
  EXPECT_EQ(request(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}})["ok"],
            true);
  EXPECT_EQ(request(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", kDevice}})["ok"], true);
  EXPECT_EQ(request(json{{"id", "start"}, {"type", "start-recording"}})["ok"], true);
  // The worker is fetching the model: the trickle has begun.
  ASSERT_TRUE(pulse::wait_until([&] { return !server.requests().empty(); }, 30s));
  // The floor ends the download within its window (10 s at under 32 KiB/s); this bound only stops a hang.
  auto stopped = request(json{{"id", "stop"}, {"type", "stop-recording"}}, 90s);
  EXPECT_EQ(stopped["ok"], false) << stopped.dump();
  EXPECT_EQ(stopped["error"]["kind"], "downloadError") << stopped.dump();
  EXPECT_NE(stopped["error"]["message"].get<std::string>().find("too slow"), std::string::npos) << stopped.dump();
  EXPECT_FALSE(fs::exists(vad_model::vad_model_path(models)));
  EXPECT_FALSE(fs::exists(models / "silero-vad" / "silero_vad_v4.onnx.partial"));
  EXPECT_EQ(request(json{{"id", "st"}, {"type", "get-state"}})["result"], "idle");
  service->close_stdin();
  service->wait();
}

}  // namespace
}  // namespace voxmere::testing
