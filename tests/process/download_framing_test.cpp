// "download-model" against responses that lie about their framing: the server writes the status line,
// the headers and the body bytes itself. Every lie must fail the download with a clear answer, leave
// no final file of a wrong size and no partial file, and a following honest download must end with
// every file exact (a short final file would be skipped by it and never repaired).
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/https_server.h"
#include "models/model_download.h"
#include "models/models.h"
#include "support/common.h"
#include "support/preload.h"
#include "support/process.h"
#include "support/tmpfs.h"

namespace voxmere::testing {
namespace {

using models::ModelId;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kSizes[] = {6000, 3000, 2000, 1500};

const models::ModelFileSpec& file(std::size_t i) { return models::spec(ModelId::ParakeetV2).files[i]; }
std::string url_of(std::size_t i) { return models::file_url(models::spec(ModelId::ParakeetV2), file(i)); }
std::string honest_bytes(std::size_t i) { return pattern_bytes(kSizes[i], 60 + i); }

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::uint64_t total_bytes(const fs::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
}

struct Lie {
  const char* name;
  std::size_t file;  // the file whose response lies; the files before it are served honestly
  std::string head;  // status line and headers, written as they stand; "{huge}" is a length no disk holds
  std::optional<std::size_t> send;  // body bytes sent (the whole served file by default)
  bool cut = false;                 // ends by a bare TCP close instead of TLS's close_notify
  std::string message;              // "{url}" is the file's URL, "{free}" the model folder's free bytes
  std::size_t body_size = 0;        // serves this many bytes for the file instead of the honest ones
  std::size_t disk = 0;             // puts the model folder on a file system of this size (then
                                    // `file` is 0, so that the failure leaves it empty)
  const char* encode = nullptr;     // sends the body compressed so ("{length}" in `head` is its length)
  bool keep_open = false;           // leaves the connection open after the bytes
};

std::string ok_head(std::string_view headers) { return fmt::format("HTTP/1.1 200 OK\r\n{}\r\n", headers); }

const std::vector<Lie>& lies() {
  static const std::vector<Lie> table = [] {
    auto invalid = [](std::string_view value) { return fmt::format("Invalid Content-Length for {{url}}: {}", value); };
    const std::string decoder = file(1).name;
    std::vector<Lie> t;
    for (const char* value : {"9223372036854775808", "18446744073709551615", "18446744073709551616",
                              "12345678901234567890123", "3000 , 300000", "3000abc"}) {
      t.push_back({"unreadable length", 1, ok_head(fmt::format("Content-Length: {}\r\n", value)), std::nullopt, false,
                   invalid(value)});
    }
    // These libcurl itself refuses as it reads the header, before the header block ends.
    for (const char* value : {"-3000", ""}) {
      t.push_back({"length libcurl refuses", 1, ok_head(fmt::format("Content-Length: {}\r\n", value)), std::nullopt,
                   false, "GET {url} failed: Invalid Content-Length: value"});
    }
    t.push_back({"disagreeing lengths", 1, ok_head("Content-Length: 3000\r\nContent-Length: 1500\r\n"), std::nullopt,
                 false, invalid("3000, 1500")});
    t.push_back({"disagreeing lengths, first shorter", 0, ok_head("Content-Length: 3000\r\nContent-Length: 6000\r\n"),
                 std::nullopt, false, invalid("3000, 6000")});
    t.push_back({"short body, clean close", 1, ok_head("Content-Length: 3000\r\n"), 2000, false,
                 fmt::format("Download of {} was cut short: received 2000 of 3000 bytes", decoder)});
    t.push_back({"short body, cut", 1, ok_head("Content-Length: 3000\r\n"), 2500, true,
                 fmt::format("Download of {} was cut short: received 2500 of 3000 bytes", decoder)});
    t.push_back({"partial content", 1,
                 "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\nContent-Range: bytes 0-1999/3000\r\n\r\n", 2000,
                 false, "HTTP 206 Partial Content for {url}"});
    t.push_back({"other 2xx", 2, "HTTP/1.1 202 Accepted\r\nContent-Length: 2000\r\n\r\n", std::nullopt, false,
                 "HTTP 202 Accepted for {url}"});
    t.push_back({"no length, TLS cut", 1, ok_head(""), 2000, true,
                 "Stream error: the connection ended without TLS close_notify after 2000 bytes of a body with no length"});
    // Spellings that a second reading of the headers would take for chunks or for HTTP/2: libcurl
    // reads both bodies to the connection's end, so the bare close cuts them.
    const std::string cut_encoder =
        "Stream error: the connection ended without TLS close_notify after 5000 bytes of a body with no length";
    t.push_back({"blank before the colon of Transfer-Encoding, TLS cut", 0,
                 ok_head("Transfer-Encoding : chunked\r\n"), 5000, true, cut_encoder, 300000});
    t.push_back({"HTTP/2 status line on HTTP/1.1, TLS cut", 0, "HTTP/2 200\r\n\r\n", 5000, true, cut_encoder,
                 300000});
    t.push_back({"HTTP/2 status line with a chunked spelling, TLS cut", 0,
                 "HTTP/2 200\r\ntransfer-encoding :chunked\r\n\r\n", 5000, true, cut_encoder, 300000});
    t.push_back({"huge length, small disk", 0, ok_head("Content-Length: {huge}\r\n"), std::nullopt, false,
                 fmt::format("Not enough disk space for {}: it needs {{huge}} bytes, {{free}} are free", file(0).name), 0,
                 4u << 20});
    t.push_back({"no length, disk fills", 0, ok_head(""), std::nullopt, false,
                 fmt::format("Write error for {}: No space left on device", file(0).name), 300000, 64u << 10});
    // A length short of the bytes sent, on a connection left open: the file would be stored cut, and
    // the next download would keep it.
    t.push_back({"length short of the body, left open", 0, ok_head(fmt::format("Content-Length: {}\r\n", kSizes[0] - 10)),
                 std::nullopt, false, fmt::format("Stream error: the body went on past its declared {} bytes", kSizes[0] - 10),
                 0, 0, nullptr, true});
    // A coded body is never stored as the file (a compressed decoder would be "ready" and kept).
    for (const char* coding : {"gzip", "deflate"}) {
      t.push_back({"coded body", 1, ok_head(fmt::format("Content-Encoding: {}\r\nContent-Length: {{length}}\r\n", coding)),
                   std::nullopt, false, fmt::format("Unsupported Content-Encoding {} for {{url}}", coding), 300000, 0,
                   coding});
    }
    return t;
  }();
  return table;
}

class DownloadFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
    server = std::make_unique<HttpsServer>();
  }

  void serve_honestly() {
    for (std::size_t i = 0; i < 4; ++i) {
      server->put(url_path(url_of(i)), honest_bytes(i));
      server->set_rule(url_path(url_of(i)), json::object());
    }
  }

  static json download(ServiceProcess& service) {
    service.send({{"id", "d"}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    auto response = service.response("d", std::chrono::seconds(60));
    return response ? *response : json();
  }

  // Every final file there has its honest bytes, the lied-about file and those after it are absent,
  // and no partial file is left.
  static void expect_no_wrong_file(const fs::path& dir, std::size_t present) {
    for (std::size_t i = 0; i < 4; ++i) {
      fs::path path = dir / file(i).name;
      if (i < present) {
        EXPECT_EQ(read_file(path), honest_bytes(i)) << path;
      } else {
        EXPECT_FALSE(fs::exists(path)) << path;
      }
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
    }
  }

  std::unique_ptr<HttpsServer> server;
};

TEST_F(DownloadFraming, EveryLieFailsCleanlyAndAnHonestDownloadThenEndsExact) {
  for (const Lie& lie : lies()) {
    SCOPED_TRACE(fmt::format("{}: {}", lie.name, lie.head));
    serve_honestly();
    std::optional<TmpfsMount> disk;
    TempDir plain;
    std::vector<std::string> env;
    if (lie.disk) disk.emplace(lie.disk);
    const bool small_disk = disk && disk->mounted();
    fs::path model_dir = small_disk ? disk->path() : plain.path();
    // Where mounting is refused, the full disk comes from the preloaded fault, and the huge length is
    // one that no disk holds.
    if (lie.disk && !small_disk) {
      env = preload(VOXMERE_FAULT_INJECT, {"VOXMERE_FAULT_ENOSPC_MATCH=" + file(lie.file).name + ".partial",
                                           fmt::format("VOXMERE_FAULT_ENOSPC_AFTER={}", lie.disk)});
    }
    const std::string huge = small_disk ? "10000000000" : "4611686018427387904";
    auto fill = [&](std::string text, std::uint64_t free) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{url}", url_of(lie.file)},
                                {"{huge}", huge}, {"{free}", std::to_string(free)}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      }
      return text;
    };
    if (lie.body_size) server->put(url_path(url_of(lie.file)), pattern_bytes(lie.body_size, 90));
    json rule{{"raw", fill(lie.head, 0)}};
    if (lie.send) rule["send"] = *lie.send;
    if (lie.cut) rule["end"] = "cut";
    if (lie.encode) rule["encode"] = lie.encode;
    if (lie.keep_open) rule["keep_open"] = true;
    server->set_rule(url_path(url_of(lie.file)), rule);

    auto service = ServiceProcess::service(model_dir, env);
    json answer = download(*service);
    fs::path dir = model_dir / "parakeet-tdt-0.6b-v2";
    json expected{{"error", {{"kind", "downloadError"}, {"message", fill(lie.message, free_bytes(dir))}}},
                  {"id", "d"},
                  {"ok", false}};
    EXPECT_EQ(answer.dump(), expected.dump());
    expect_no_wrong_file(dir, lie.file);
    if (small_disk) {
      EXPECT_EQ(free_bytes(dir), total_bytes(dir)) << "the failed file gives its space back";
    }

    serve_honestly();
    EXPECT_EQ(download(*service).dump(), R"({"id":"d","ok":true,"result":null})");
    expect_no_wrong_file(dir, 4);
  }
}

// Servers that keep the connection open after each response, whatever the request asked: a body with
// an exact length ends at that length, so the download ends as soon as the bytes are in, every file
// exact (a download that waited for the close would fail on the stall limit after 30 s).
TEST_F(DownloadFraming, AServerThatKeepsTheConnectionOpenIsReadToEachLength) {
  struct Row {
    const char* name;
    std::function<json(std::size_t)> rule;
  };
  const std::vector<Row> rows = {
      {"persistent server", [](std::size_t) { return json{{"keep_open", true}}; }},
      {"raw answer left open",
       [](std::size_t i) {
         return json{{"raw", ok_head(fmt::format("Content-Length: {}\r\n", kSizes[i]))}, {"keep_open", true}};
       }},
      // Whatever comes next on the encoder's connection (a replayed response) would be the decoder's
      // file, and every later file one off, if the connection were read again.
      {"stray response after the encoder's body, left open",
       [](std::size_t i) {
         json rule{{"keep_open", true}};
         if (i == 0) {
           rule = json{{"raw", ok_head(fmt::format("Content-Length: {}\r\n", kSizes[0]))},
                       {"keep_open", true},
                       {"replay", ok_head("Content-Length: 3000\r\n") + std::string(3000, 's')}};
         }
         return rule;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir model_dir;
    serve_honestly();
    for (std::size_t i = 0; i < 4; ++i) server->set_rule(url_path(url_of(i)), row.rule(i));
    auto service = ServiceProcess::service(model_dir.path());
    service->send({{"id", "d"}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    // Well inside the 30 s that a read to the close would stall for.
    auto answer = service->response("d", std::chrono::seconds(25));
    ASSERT_TRUE(answer) << service->stderr_text();
    EXPECT_EQ(answer->dump(), R"({"id":"d","ok":true,"result":null})");
    expect_no_wrong_file(model_dir.path() / "parakeet-tdt-0.6b-v2", 4);
  }
}

// A link planted at a partial file's name while the download runs: the partial file is created new,
// never through the link, so the link's target stays as it was, and the file is refused rather than
// written elsewhere; the next download clears the link (not its target) and ends exact.
TEST_F(DownloadFraming, ALinkPlantedAsAPartialFileLeavesItsTargetUntouched) {
  TempDir model_dir;
  TempDir elsewhere;
  const fs::path target = elsewhere.path() / "users-file.txt";
  write_file(target, "the user's own words\n");
  const fs::path gate = elsewhere.path() / "go";
  serve_honestly();
  server->set_rule(url_path(url_of(1)), json{{"wait_for", gate.string()}});
  auto service = ServiceProcess::service(model_dir.path());
  service->send({{"id", "d"}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  // The decoder's request is held: the vocabulary's partial file does not exist yet.
  const std::string decoder_path = url_path(url_of(1));
  ASSERT_TRUE(test_common::eventually([&] {
    auto seen = server->requests();
    return std::find(seen.begin(), seen.end(), decoder_path) != seen.end();
  }));
  fs::path dir = model_dir.path() / "parakeet-tdt-0.6b-v2";
  const fs::path planted = dir / "vocab.txt.partial";
  fs::create_symlink(target, planted);
  write_file(gate, "");
  auto answer = service->response("d", std::chrono::seconds(60));
  ASSERT_TRUE(answer);
  json expected{{"error", {{"kind", "downloadError"}, {"message", fmt::format("Failed to create {}: File exists", planted.string())}}},
                {"id", "d"},
                {"ok", false}};
  EXPECT_EQ(answer->dump(), expected.dump());
  EXPECT_EQ(read_file(target), "the user's own words\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "vocab.txt")));

  serve_honestly();
  service->send({{"id", "again"}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  auto again = service->response("again", std::chrono::seconds(60));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"id":"again","ok":true,"result":null})");
  expect_no_wrong_file(dir, 4);
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
  EXPECT_EQ(read_file(target), "the user's own words\n");
}

// Two services on one model directory: while one downloads a model, the other's download of it is
// refused at once and touches nothing (no shared partial file, no file renamed under the first);
// the first ends exact, and the second then finds every file complete.
TEST_F(DownloadFraming, TwoServicesDownloadingOneModelIntoOneFolder) {
  TempDir model_dir;
  TempDir control;
  const fs::path gate = control.path() / "go";
  serve_honestly();
  server->set_rule(url_path(url_of(0)), json{{"wait_for", gate.string()}, {"chunk", 1000}});
  auto first = ServiceProcess::service(model_dir.path());
  auto second = ServiceProcess::service(model_dir.path());
  first->send({{"id", "d1"}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  const std::string encoder_path = url_path(url_of(0));
  ASSERT_TRUE(test_common::eventually([&] { return !server->requests().empty(); }));
  ASSERT_EQ(server->requests(), std::vector<std::string>{encoder_path});
  second->send({{"id", "d2"}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  auto refused = second->response("d2", std::chrono::seconds(30));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->dump(),
            R"({"error":{"kind":"busy","message":"Model parakeet-tdt-0.6b-v2 is already downloading"},"id":"d2","ok":false})");
  // Nor may the second delete the files under the first.
  second->send({{"id", "del"}, {"type", "delete-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  auto kept = second->response("del", std::chrono::seconds(30));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["error"]["kind"], "busy") << kept->dump();
  EXPECT_EQ(server->requests(), std::vector<std::string>{encoder_path});
  write_file(gate, "");
  auto done = first->response("d1", std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->dump(), R"({"id":"d1","ok":true,"result":null})");
  fs::path dir = model_dir.path() / "parakeet-tdt-0.6b-v2";
  expect_no_wrong_file(dir, 4);
  // No lock file is left behind; the second service now finds the model complete.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 4u);
  const std::size_t requests = server->requests().size();
  second->send({{"id", "d3"}, {"type", "download-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  auto skipped = second->response("d3", std::chrono::seconds(60));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->dump(), R"({"id":"d3","ok":true,"result":null})");
  EXPECT_EQ(server->requests().size(), requests);
  expect_no_wrong_file(dir, 4);
}

}  // namespace
}  // namespace voxmere::testing
