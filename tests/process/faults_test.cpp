// Download faults the service must survive with a clear answer (a full disk, a server that drops the
// connection), and the order in which a download makes its files durable.
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/https_server.h"
#include "models/model_download.h"
#include "models/models.h"
#include "support/preload.h"
#include "support/process.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A download into a service that may have faults preloaded.
class DownloadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
    server = std::make_unique<HttpsServer>();
    for (std::size_t i = 0; i < 4; ++i) server->put(path_of(i), pattern_bytes(kSizes[i], 70 + i));
  }
  static const models::ModelFileSpec& file(std::size_t i) { return models::spec(models::ModelId::ParakeetV2).files[i]; }
  static std::string path_of(std::size_t i) {
    return url_path(models::file_url(models::spec(models::ModelId::ParakeetV2), file(i)));
  }
  fs::path dir() const { return model_dir / "parakeet-tdt-0.6b-v2"; }
  json download(std::vector<std::string> env) {
    auto service = ServiceProcess::service(model_dir.path(), std::move(env));
    service->send({{"id", "d"}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    auto response = service->response("d", std::chrono::seconds(60));
    return response ? *response : json();
  }

  static constexpr std::size_t kSizes[] = {6000, 3000, 2000, 1500};
  std::unique_ptr<HttpsServer> server;
  TempDir model_dir;
};

// A full disk while the second file is written: a clear error, the first file kept whole, no final
// file for the second.
TEST_F(DownloadFaults, FullDiskIsAWriteErrorAndKeepsWhatWasSaved) {
  auto response = download(preload(VOXMERE_FAULT_INJECT, {"VOXMERE_FAULT_ENOSPC_MATCH=decoder_joint-model.int8.onnx.partial",
                                                          "VOXMERE_FAULT_ENOSPC_AFTER=1000"}));
  EXPECT_EQ(response.dump(), R"({"error":{"kind":"downloadError","message":"Write error for decoder_joint-model.int8.onnx: )"
                             R"(No space left on device"},"id":"d","ok":false})");
  EXPECT_EQ(read_file(dir() / file(0).name), pattern_bytes(kSizes[0], 70));
  EXPECT_FALSE(fs::exists(dir() / file(1).name));
  EXPECT_FALSE(fs::exists(dir() / (file(1).name + ".partial"))) << "a failed file does not hold the disk";
  // Once there is room again the download completes.
  EXPECT_EQ(download({}).dump(), R"({"id":"d","ok":true,"result":null})");
  EXPECT_EQ(read_file(dir() / file(1).name), pattern_bytes(kSizes[1], 71));
}

// A server that drops the connection in the middle of a file: the file is cut short, and its partial
// file goes.
TEST_F(DownloadFaults, ServerDroppingTheConnectionCutsTheFileShort) {
  server->set_rule(path_of(2), {{"truncate", 700}});
  auto response = download({});
  EXPECT_EQ(response.dump(), R"({"error":{"kind":"downloadError","message":"Download of nemo128.onnx was cut short: )"
                             R"(received 700 of 2000 bytes"},"id":"d","ok":false})");
  EXPECT_EQ(read_file(dir() / file(1).name), pattern_bytes(kSizes[1], 71));
  EXPECT_FALSE(fs::exists(dir() / file(2).name));
  EXPECT_FALSE(fs::exists(dir() / (file(2).name + ".partial")));
}

// Each file is on disk before it gets its final name, and the name is on disk after the rename.
TEST_F(DownloadFaults, FilesAreSyncedBeforeTheirRenameAndTheFolderAfter) {
  TempDir logs;
  auto response = download(preload(VOXMERE_FAULT_INJECT, {"VOXMERE_FAULT_LOG=" + (logs / "calls.log").string()}));
  ASSERT_EQ(response.dump(), R"({"id":"d","ok":true,"result":null})");
  std::vector<std::string> calls;
  std::istringstream in(read_file(logs / "calls.log"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string partial = (dir() / (file(i).name + ".partial")).string();
    expected.push_back("fsync " + partial);
    expected.push_back("rename " + partial + " " + (dir() / file(i).name).string());
    expected.push_back("fsync " + dir().string());
  }
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace voxmere::testing
