// "download-model" seen from the host: progress events on standard output, the answer, and the files
// left in the model directory, with the loopback HTTPS server that the test build's settings name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/https_server.h"
#include "models/model_download.h"
#include "models/models.h"
#include "support/process.h"

namespace voxmere::testing {
namespace {

using namespace std::chrono_literals;
using models::ModelId;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kParakeetTotal = 658100000;

class DownloadModelRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
    server = std::make_unique<HttpsServer>();
    service = ServiceProcess::service(model_dir.path());
  }

  static const models::ModelFileSpec& file(std::size_t index) { return models::spec(ModelId::ParakeetV2).files[index]; }
  static std::string path_of(std::size_t index) {
    return url_path(models::file_url(models::spec(ModelId::ParakeetV2), file(index)));
  }
  fs::path dir() const { return model_dir / "parakeet-tdt-0.6b-v2"; }

  void serve(const std::vector<std::size_t>& sizes) {
    for (std::size_t i = 0; i < sizes.size(); ++i) server->put(path_of(i), pattern_bytes(sizes[i], 40 + i));
  }

  static json download_request(const std::string& id) {
    return {{"id", id}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}};
  }

  // Sends the request and collects its response and its progress events: the response is written
  // directly while events go through the writer, so events may still follow it.
  struct Outcome {
    json response;
    std::vector<std::string> event_lines;
  };
  Outcome run(const std::string& id) {
    service->send(download_request(id));
    Outcome out;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Until the response, then until the events queued before it have been written (a quiet second).
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = service->read_line(1s);
      if (!line) {
        if (!out.response.is_null()) break;
        continue;
      }
      auto parsed = json::parse(*line);
      if (parsed.contains("event")) {
        out.event_lines.push_back(*line);
      } else if (parsed.value("id", "") == id) {
        out.response = parsed;
      }
    }
    return out;
  }

  std::unique_ptr<HttpsServer> server;
  TempDir model_dir;
  std::unique_ptr<ServiceProcess> service;
};

const std::string kOk = R"({"id":"d","ok":true,"result":null})";

TEST_F(DownloadModelRequest, DownloadsWithOrderedProgressThenSkipsWithoutRequests) {
  const std::vector<std::size_t> sizes{6000, 3000, 2000, 1500};
  serve(sizes);
  // A file served without a length reports the catalog size as its total.
  server->set_rule(path_of(2), {{"no_length", true}});
  auto first = run("d");
  EXPECT_EQ(first.response.dump(), kOk);
  std::vector<json> events;
  for (const auto& line : first.event_lines) {
    auto e = json::parse(line);
    EXPECT_EQ(line, e.dump()) << "compact, keys in ascending order";
    EXPECT_EQ(e["event"], "download-progress");
    EXPECT_EQ(e["modelId"], "parakeet-tdt-0.6b-v2");
    events.push_back(e);
  }
  ASSERT_GE(events.size(), 4u);
  // Files in catalog order, each ending with its final count.
  std::size_t index = 0;
  std::uint64_t done = 0;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const auto& e = events[k];
    ASSERT_LT(index, 4u);
    ASSERT_EQ(e["file"], file(index).name);
    bool last_of_file = k + 1 == events.size() || events[k + 1]["file"] != e["file"];
    if (!last_of_file) continue;
    done += sizes[index];
    EXPECT_EQ(e["receivedBytes"], sizes[index]);
    EXPECT_EQ(e["totalBytes"], index == 2 ? file(2).size : sizes[index]);
    EXPECT_EQ(e["overallProgress"].get<double>(),
              static_cast<double>(static_cast<float>(done) / static_cast<float>(kParakeetTotal)));
    ++index;
  }
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(server->requests().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(read_file(dir() / file(i).name), pattern_bytes(sizes[i], 40 + i));

  // Everything in place: one event per file with its size on disk, and no request at all.
  auto second = run("d");
  EXPECT_EQ(second.response.dump(), kOk);
  ASSERT_EQ(second.event_lines.size(), 4u);
  done = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    done += sizes[i];
    auto overall = json(static_cast<double>(static_cast<float>(done) / static_cast<float>(kParakeetTotal))).dump();
    EXPECT_EQ(second.event_lines[i],
              fmt::format(R"({{"event":"download-progress","file":"{}","modelId":"parakeet-tdt-0.6b-v2",)"
                          R"("overallProgress":{},"receivedBytes":{},"totalBytes":{}}})",
                          file(i).name, overall, sizes[i], sizes[i]));
  }
  EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(DownloadModelRequest, ErrorPageAppearsEmptyAndLeavesNoPartial) {
  serve({6000, 3000, 2000, 1500});
  server->set_rule(path_of(1), {{"status", 200}, {"body", "<html>" + std::string(487, ' ') + "</html>"}});
  auto outcome = run("d");
  EXPECT_EQ(outcome.response.dump(),
            R"({"error":{"kind":"downloadError","message":"Download of decoder_joint-model.int8.onnx appears empty: )"
            R"(received 500 bytes. The server may have returned an error page."},"id":"d","ok":false})");
  EXPECT_FALSE(fs::exists(dir() / "decoder_joint-model.int8.onnx.partial"));
  EXPECT_FALSE(fs::exists(dir() / "decoder_joint-model.int8.onnx"));
  EXPECT_EQ(read_file(dir() / file(0).name), pattern_bytes(6000, 40)) << "the completed file stays";
}

TEST_F(DownloadModelRequest, StalePartialIsRemovedBeforeAnyRequest) {
  fs::create_directories(dir());
  write_file(dir() / "nemo128.onnx.partial", "left over");
  // Nothing is served: the first request fails with 404.
  auto outcome = run("d");
  EXPECT_EQ(outcome.response.dump(),
            json({{"error", {{"kind", "downloadError"},
                             {"message", fmt::format("HTTP 404 Not Found for {}",
                                                     models::file_url(models::spec(ModelId::ParakeetV2), file(0)))}}},
                  {"id", "d"},
                  {"ok", false}})
                .dump());
  EXPECT_FALSE(fs::exists(dir() / "nemo128.onnx.partial"));
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(DownloadModelRequest, SecondRequestAndDeleteAreBusyWhileDownloading) {
  serve({8000, 3000, 2000, 1500});
  server->set_rule(path_of(0), {{"chunk", 1000}, {"delay", 0.25}});
  service->send(download_request("first"));
  // Wait for the first request to reach the server, then ask again.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server->requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server->requests().empty());
  service->send(download_request("second"));
  EXPECT_EQ(service->response("second")->dump(),
            R"({"error":{"kind":"busy","message":"Model parakeet-tdt-0.6b-v2 is already downloading"},"id":"second","ok":false})");
  service->send({{"id", "del"}, {"type", "delete-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  EXPECT_EQ(service->response("del")->dump(),
            R"({"error":{"kind":"busy","message":"Model parakeet-tdt-0.6b-v2 is already downloading"},"id":"del","ok":false})");
  EXPECT_EQ(service->response("first", 30s)->dump(), R"({"id":"first","ok":true,"result":null})");
  EXPECT_EQ(server->requests().size(), 4u);
  // Once it is over, the model can be deleted.
  service->send({{"id", "del2"}, {"type", "delete-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  EXPECT_EQ(service->response("del2")->dump(), R"({"id":"del2","ok":true,"result":null})");
  EXPECT_FALSE(fs::exists(dir()));
}

// A host that closes its input as soon as it has the answer has every progress event before it.
TEST_F(DownloadModelRequest, ProgressOfACompleteModelPrecedesItsAnswer) {
  const std::vector<std::size_t> sizes{6000, 3000, 2000, 1500};
  serve(sizes);
  ASSERT_EQ(run("first").response.dump(), R"({"id":"first","ok":true,"result":null})");
  std::size_t before = service->lines_read().size();
  service->send(download_request("d"));
  ASSERT_TRUE(service->response("d"));
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);
  std::vector<std::string> lines(service->lines_read().begin() + static_cast<std::ptrdiff_t>(before),
                                 service->lines_read().end());
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(json::parse(lines[i])["file"], file(i).name) << lines[i];
  }
  EXPECT_EQ(lines[4], kOk);
}

}  // namespace
}  // namespace voxmere::testing
