// The voice-activity model fetched on a dictation's first use, from servers that would hold it forever:
// one that trickles the file (2 bytes a second, about ten days), one whose body never ends at a rate
// that passes the speed floor, and one whose redirect has such a body. The provisioning has a total
// bound, so the stop is answered within it. And two services provisioning one folder at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

TEST(DownloadVad, ADictationWhoseVoiceActivityModelNeverArrivesHasItsStopAnswered) {
  VOXMERE_REQUIRE_PULSE();
  if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
  struct Row {
    const char* name;
    std::function<json(const HttpsServer&)> rule;
    const char* message_part;  // of the stop's error; none: the stop succeeds, the file in place
  };
  const std::vector<Row> rows = {
      // The floor ends it within its window (10 s at under 32 KiB/s).
      {"trickle", [](const HttpsServer&) { return json{{"chunk", 2}, {"delay", 1}}; }, "too slow"},
      // 64 KiB/s passes the floor and stays under the 4 MiB a body may have for longer than the bound.
      {"endless body", [](const HttpsServer&) { return json{{"endless", 64 << 10}}; }, "Operation timed out after"},
      // The redirect is followed at its headers, whatever its body does.
      {"endless redirect body",
       [](const HttpsServer& s) {
         return json{{"redirect", s.base() + "/moved/silero_vad.onnx"}, {"endless", 64 << 10}};
       },
       nullptr},
  };
  const std::string real = read_file(VOXMERE_SILERO_MODEL);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto source = pulse::exact_pipe_mic("vaddlmic", dir.path() / "mic.fifo", kDevice);
    ASSERT_TRUE(source->loaded());
    HttpsServer server;
    const std::string vad_path = url_path(vad_model::vad_model_url());
    server.put(vad_path, real);
    server.put("/moved/silero_vad.onnx", real);
    server.set_rule(vad_path, row.rule(server));

    const fs::path models = dir.path() / "models";
    install_recording_models(models);
    fs::remove_all(models / "silero-vad");
    auto service = ServiceProcess::service(models);
    std::vector<json> seen;
    // Answered within the provisioning's bound; the wait only stops a hang.
    const auto bound = 2 * std::chrono::seconds(vad_model::kProvisionBoundSeconds);
    auto answer = [&](const std::string& id, std::chrono::milliseconds timeout = 20s) {
      for (const json& line : seen) {
        if (line.value("id", "") == id) return line;
      }
      auto found = service->response(id, timeout, &seen);
      EXPECT_TRUE(found.has_value()) << id << "\n" << service->stderr_text();
      return found.value_or(json());
    };
    auto request = [&](json r) {
      service->send(r);
      return answer(r["id"]);
    };
    EXPECT_EQ(request(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}})["ok"],
              true);
    EXPECT_EQ(request(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", kDevice}})["ok"], true);
    EXPECT_EQ(request(json{{"id", "start"}, {"type", "start-recording"}})["ok"], true);
    // The worker is fetching the model; a preload now waits for the same download.
    ASSERT_TRUE(pulse::wait_until([&] { return !server.requests().empty(); }, 30s));
    service->send(json{{"id", "pre"}, {"type", "preload"}});
    service->send(json{{"id", "stop"}, {"type", "stop-recording"}});
    json stopped = answer("stop", bound);
    json preloaded = answer("pre", bound);
    if (!row.message_part) {
      EXPECT_EQ(stopped["ok"], true) << stopped.dump();
      EXPECT_EQ(preloaded.dump(), R"({"id":"pre","ok":true,"result":null})");
      EXPECT_EQ(read_file(vad_model::vad_model_path(models)), real);
    } else {
      EXPECT_EQ(stopped["ok"], false) << stopped.dump();
      EXPECT_EQ(stopped["error"]["kind"], "downloadError") << stopped.dump();
      EXPECT_NE(stopped.dump().find(row.message_part), std::string::npos) << stopped.dump();
      EXPECT_EQ(preloaded["error"], stopped["error"]) << preloaded.dump();
      EXPECT_FALSE(fs::exists(vad_model::vad_model_path(models)));
    }
    EXPECT_EQ(server.requests().front(), vad_path);
    EXPECT_EQ(server.requests().size(), row.message_part ? 1u : 2u) << "one download for the dictation and the preload";
    EXPECT_FALSE(fs::exists(models / "silero-vad" / "silero_vad_v4.onnx.partial"));
    EXPECT_EQ(request(json{{"id", "st"}, {"type", "get-state"}})["result"], "idle");
    service->close_stdin();
    service->wait();
  }
}

// Two services preloading into one model folder while the file is missing: the second waits for the
// first's download (never touching its partial file) and uses its file; when the first dies midway,
// the second answers "busy" and its next attempt downloads the file itself. One request per download,
// and the file stored is exactly the one served.
TEST(DownloadVadShared, TwoServicesProvisioningOneFolder) {
  if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
  const std::string real = read_file(VOXMERE_SILERO_MODEL);
  for (const bool first_dies : {false, true}) {
    SCOPED_TRACE(first_dies ? "the first dies" : "the first finishes");
    TempDir dir;
    HttpsServer server;
    const std::string vad_path = url_path(vad_model::vad_model_url());
    const fs::path resume = dir.path() / "resume";
    server.put(vad_path, real);
    server.set_rule(vad_path, json{{"chunk", 65536}, {"pause_at", 600000}, {"resume_when", resume.string()}});
    const fs::path models = dir.path() / "models";
    install_recording_models(models);
    fs::remove_all(models / "silero-vad");
    const fs::path partial = models / "silero-vad" / "silero_vad_v4.onnx.partial";
    auto first = ServiceProcess::service(models);
    auto second = ServiceProcess::service(models);
    const json select{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}};
    for (auto* s : {first.get(), second.get()}) {
      s->send(select);
      ASSERT_TRUE(s->response("sel")) << s->stderr_text();
    }
    first->send(json{{"id", "p1"}, {"type", "preload"}});
    // The first is midway: its partial file holds the bytes before the pause.
    ASSERT_TRUE(pulse::wait_until(
        [&] {
          std::error_code ec;
          return fs::file_size(partial, ec) >= 600000 && !ec;
        },
        120s))
        << first->stderr_text();
    second->send(json{{"id", "p2"}, {"type", "preload"}});
    ASSERT_TRUE(second->wait_stderr("Waiting for another service's download of", 120s)) << second->stderr_text();
    if (first_dies) {
      first->kill_now();
    } else {
      write_file(resume, "");
      auto p1 = first->response("p1", 120s);
      ASSERT_TRUE(p1) << first->stderr_text();
      EXPECT_EQ(p1->dump(), R"({"id":"p1","ok":true,"result":null})");
    }
    auto p2 = second->response("p2", 120s);
    ASSERT_TRUE(p2) << second->stderr_text();
    EXPECT_EQ(server.requests(), std::vector<std::string>{vad_path}) << "the second made no request of its own";
    if (first_dies) {
      EXPECT_EQ(p2->dump(),
                R"({"error":{"kind":"busy","message":"Another service's download of the voice-activity model did not complete"},"id":"p2","ok":false})");
      EXPECT_TRUE(fs::exists(partial)) << "the other's partial file is not the second's to remove while it waits";
      EXPECT_FALSE(fs::exists(vad_model::vad_model_path(models)));
      // Nobody downloads now: the next attempt clears the dead one's partial file and downloads.
      write_file(resume, "");
      second->send(json{{"id", "p3"}, {"type", "preload"}});
      auto p3 = second->response("p3", 120s);
      ASSERT_TRUE(p3) << second->stderr_text();
      EXPECT_EQ(p3->dump(), R"({"id":"p3","ok":true,"result":null})");
      EXPECT_EQ(server.requests(), (std::vector<std::string>{vad_path, vad_path}));
    } else {
      EXPECT_EQ(p2->dump(), R"({"id":"p2","ok":true,"result":null})");
    }
    EXPECT_EQ(read_file(vad_model::vad_model_path(models)), real);
    EXPECT_FALSE(fs::exists(partial));
  }
}

}  // namespace
}  // namespace voxmere::testing
