// download_model against the loopback HTTPS server named by the test build's catalog settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/https_server.h"
#include "models/model_download.h"
#include "models/models.h"

namespace voxmere::testing {
namespace {

using namespace std::chrono_literals;
using models::ModelId;
using nlohmann::json;
namespace fs = std::filesystem;

// The sum of each model's catalog file sizes. Overall progress is computed against these totals,
// which is why it reaches exactly 1.0 once every file has its catalog size.
constexpr std::uint64_t kParakeetTotal = 658100000;
constexpr std::uint64_t kMoonshineTotal = 43943830;

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip happens before the server is made, so a build without the test settings starts no
    // server.
    if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
    server = std::make_unique<HttpsServer>();
    // The sender goes to download_model and the receiver is drained by the tests. Each event is
    // one JSON line.
    auto [tx, rx] = util::make_channel<std::string>();
    sender = std::move(tx);
    receiver = std::move(rx);
  }

  // Index must be within the model's catalog files; the vector is indexed without a bounds check.
  static const models::ModelFileSpec& file(ModelId id, std::size_t index) { return models::spec(id).files[index]; }
  // The path part of the file's catalog URL, which is where the loopback server has to serve the
  // file.
  static std::string path_of(ModelId id, std::size_t index) {
    return url_path(models::file_url(models::spec(id), file(id, index)));
  }
  fs::path dir(ModelId id) const { return models::model_dir_for(model_dir.path(), id); }
  fs::path local(ModelId id, std::size_t index) const { return dir(id) / file(id, index).name; }

  // Serves the Moonshine files with their catalog sizes and the contents the test digests describe.
  void serve_moonshine() {
    // Each file gets a different seed (i + 1) so no two files share contents.
    for (std::size_t i = 0; i < 3; ++i) {
      server->put(path_of(ModelId::MoonshineTinyEn, i), pattern_bytes(file(ModelId::MoonshineTinyEn, i).size, i + 1));
    }
  }

  Result<void> download(ModelId id) { return models::download_model(model_dir.path(), id, sender); }

  // try_recv does not block, so this returns only the events already sent and consumes them. A
  // later call sees only newer events.
  std::vector<std::string> event_lines() {
    std::vector<std::string> out;
    while (auto line = receiver.try_recv()) out.push_back(*line);
    return out;
  }
  std::vector<json> events() {
    std::vector<json> out;
    for (auto& line : event_lines()) out.push_back(json::parse(line));
    return out;
  }
  // The last event of every file, in the order the files finished.
  static std::vector<json> last_per_file(const std::vector<json>& all) {
    std::vector<json> out;
    for (const auto& e : all) {
      if (!out.empty() && out.back()["file"] == e["file"]) {
        out.back() = e;
      } else {
        out.push_back(e);
      }
    }
    return out;
  }
  // The error_code overload makes a missing model directory give an empty list instead of
  // throwing.
  std::vector<fs::path> partials(ModelId id) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(dir(id), ec)) {
      if (entry.path().extension() == ".partial") out.push_back(entry.path());
    }
    return out;
  }

  std::unique_ptr<HttpsServer> server;
  TempDir model_dir;
  util::Sender<std::string> sender;
  util::Receiver<std::string> receiver;
};

// The quotient is rounded to float before widening, so the exact equality checks below pass only
// if the events carry that same float-rounded value.
double overall(std::uint64_t done, std::uint64_t total) {
  return static_cast<double>(static_cast<float>(done) / static_cast<float>(total));
}

TEST_F(ModelDownload, FullDownloadVerifiesDigestsAndEndsAtExactlyOne) {
  serve_moonshine();
  ASSERT_TRUE(download(ModelId::MoonshineTinyEn));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(models::compute_sha256(local(ModelId::MoonshineTinyEn, i)).value(), file(ModelId::MoonshineTinyEn, i).sha256);
  }
  EXPECT_TRUE(partials(ModelId::MoonshineTinyEn).empty());
  EXPECT_EQ(models::installed_status_with_availability(model_dir.path(), ModelId::MoonshineTinyEn, true).state, "ready");

  auto lines = event_lines();
  ASSERT_FALSE(lines.empty());
  // Checks the exact serialised text, including key order and 1.0 written with a decimal point,
  // not only the parsed values.
  EXPECT_EQ(lines.back(),
            R"({"event":"download-progress","file":"tokenizer.bin","modelId":"moonshine-tiny-en","overallProgress":1.0,)"
            R"("receivedBytes":249974,"totalBytes":249974})");
  std::vector<json> all;
  for (auto& line : lines) all.push_back(json::parse(line));
  auto last = last_per_file(all);
  ASSERT_EQ(last.size(), 3u);
  std::uint64_t done = 0;
  std::size_t index = 0;
  // When an event names a later file, the sizes of the files before it are added to done. For
  // example, the first event of the third file has done equal to the first two catalog sizes.
  for (const auto& e : all) {
    while (e["file"] != file(ModelId::MoonshineTinyEn, index).name) {
      done += file(ModelId::MoonshineTinyEn, index).size;
      ++index;
      // Fails if an event names no file at or after the current one, which catches events out of
      // catalog order.
      ASSERT_LT(index, 3u) << "events out of file order";
    }
    std::uint64_t size = file(ModelId::MoonshineTinyEn, index).size;
    EXPECT_EQ(e["totalBytes"], size);
    EXPECT_EQ(e["overallProgress"].get<double>(), overall(done + e["receivedBytes"].get<std::uint64_t>(), kMoonshineTotal));
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(last[i]["receivedBytes"], file(ModelId::MoonshineTinyEn, i).size);

  // Everything is in place: no request, one event per file with its size on disk.
  auto requests_before = server->requests().size();
  // A second run finds every file present, so the request count must stay the same.
  ASSERT_TRUE(download(ModelId::MoonshineTinyEn));
  EXPECT_EQ(server->requests().size(), requests_before);
  auto again = events();
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again[i]["receivedBytes"], file(ModelId::MoonshineTinyEn, i).size);
    EXPECT_EQ(again[i]["totalBytes"], file(ModelId::MoonshineTinyEn, i).size);
  }
  EXPECT_EQ(again[2]["overallProgress"], 1.0);
}

// Since no request is made, a file counts as complete by its size on disk alone; the sparse files
// hold no real data.
TEST_F(ModelDownload, CompleteFilesAreSkippedWithoutRequests) {
  // Sparse files of the exact catalog sizes: four events, the last exactly 1.0.
  fs::create_directories(dir(ModelId::ParakeetV2));
  for (std::size_t i = 0; i < 4; ++i) {
    write_file(local(ModelId::ParakeetV2, i), "");
    ASSERT_EQ(::truncate(local(ModelId::ParakeetV2, i).c_str(), static_cast<off_t>(file(ModelId::ParakeetV2, i).size)), 0);
  }
  ASSERT_TRUE(download(ModelId::ParakeetV2));
  EXPECT_TRUE(server->requests().empty());
  auto first = events();
  ASSERT_EQ(first.size(), 4u);
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    done += file(ModelId::ParakeetV2, i).size;
    EXPECT_EQ(first[i]["file"], file(ModelId::ParakeetV2, i).name);
    EXPECT_EQ(first[i]["receivedBytes"], file(ModelId::ParakeetV2, i).size);
    EXPECT_EQ(first[i]["totalBytes"], file(ModelId::ParakeetV2, i).size);
    EXPECT_EQ(first[i]["overallProgress"].get<double>(), overall(done, kParakeetTotal));
  }
  EXPECT_EQ(first[3]["overallProgress"], 1.0);

  // Another size: skipped all the same, but the progress does not reach 1.0.
  ASSERT_EQ(::truncate(local(ModelId::ParakeetV2, 3).c_str(), 50000), 0);
  ASSERT_TRUE(download(ModelId::ParakeetV2));
  EXPECT_TRUE(server->requests().empty());
  auto second = events();
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3]["receivedBytes"], 50000);
  EXPECT_EQ(second[3]["overallProgress"].get<double>(), overall(kParakeetTotal - 50000, kParakeetTotal));
  EXPECT_NE(second[3]["overallProgress"], 1.0);
}

// Served sizes differ from the catalog. Overall progress still divides by the catalog total, and
// the file sent without a length reports the catalog size as its total.
TEST_F(ModelDownload, SmallFilesAndMissingLengthReportTheCatalogSize) {
  const std::size_t sizes[] = {5000, 3000, 2000, 1500};
  for (std::size_t i = 0; i < 4; ++i) server->put(path_of(ModelId::ParakeetV2, i), pattern_bytes(sizes[i], 20 + i));
  server->set_rule(path_of(ModelId::ParakeetV2, 3), {{"no_length", true}});
  // A tiny final file is not complete: it is downloaded again.
  write_file(local(ModelId::ParakeetV2, 1), "tiny");
  ASSERT_TRUE(download(ModelId::ParakeetV2));
  EXPECT_EQ(server->requests().size(), 4u);
  auto last = last_per_file(events());
  ASSERT_EQ(last.size(), 4u);
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    done += sizes[i];
    EXPECT_EQ(read_file(local(ModelId::ParakeetV2, i)), pattern_bytes(sizes[i], 20 + i));
    EXPECT_EQ(last[i]["receivedBytes"], sizes[i]);
    EXPECT_EQ(last[i]["totalBytes"], i == 3 ? file(ModelId::ParakeetV2, 3).size : sizes[i]);
    EXPECT_EQ(last[i]["overallProgress"].get<double>(), overall(done, kParakeetTotal));
  }
  EXPECT_TRUE(partials(ModelId::ParakeetV2).empty());
}

TEST_F(ModelDownload, ErrorPageUnder1024BytesAppearsEmpty) {
  // A 200 answer whose body is under 1024 bytes is treated as an error page rather than a file.
  server->set_rule(path_of(ModelId::ParakeetV2, 0), {{"status", 200}, {"body", std::string(500, 'x')}});
  auto result = download(ModelId::ParakeetV2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TranscriptionError::download(
                                "Download of encoder-model.int8.onnx appears empty: received 500 bytes. The server "
                                "may have returned an error page."));
  EXPECT_TRUE(partials(ModelId::ParakeetV2).empty());
  EXPECT_FALSE(fs::exists(local(ModelId::ParakeetV2, 0)));
  // Only one request is made, because the first failed file stops the files after it.
  EXPECT_EQ(server->requests().size(), 1u) << "the first failure ends the download";
}

TEST_F(ModelDownload, DigestMismatchLeavesTheEarlierFileAlone) {
  // The served bytes do not match the catalog digest. The "got" value is taken from the file the
  // server serves from its root.
  server->put(path_of(ModelId::MoonshineTinyEn, 0), pattern_bytes(5000, 99));
  std::string earlier = pattern_bytes(2048, 98);
  write_file(local(ModelId::MoonshineTinyEn, 0), earlier);
  auto result = download(ModelId::MoonshineTinyEn);
  ASSERT_FALSE(result);
  std::string got = models::compute_sha256(server->root() / path_of(ModelId::MoonshineTinyEn, 0).substr(1)).value();
  EXPECT_EQ(result.error(),
            TranscriptionError::integrity(fmt::format("SHA-256 mismatch for encoder_model.ort: expected {}, got {}",
                                                      file(ModelId::MoonshineTinyEn, 0).sha256, got)));
  EXPECT_TRUE(partials(ModelId::MoonshineTinyEn).empty());
  // The file that was already there keeps its contents, so a failed check does not replace it.
  EXPECT_EQ(read_file(local(ModelId::MoonshineTinyEn, 0)), earlier);
}

TEST_F(ModelDownload, StalePartialFilesGoBeforeAnyRequest) {
  fs::create_directories(dir(ModelId::ParakeetV2));
  write_file(dir(ModelId::ParakeetV2) / "encoder-model.int8.onnx.partial", "old");
  write_file(dir(ModelId::ParakeetV2) / "nemo128.onnx.partial", "old");
  // A directory with a partial name is made, to show that the clean-up removes only regular files.
  fs::create_directories(dir(ModelId::ParakeetV2) / "vocab.txt.partial" / "inside");
  // The first request fails, so only the clean-up can have removed them.
  auto result = download(ModelId::ParakeetV2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TranscriptionError::download(fmt::format(
                                "HTTP 404 Not Found for {}", models::file_url(models::spec(ModelId::ParakeetV2),
                                                                              file(ModelId::ParakeetV2, 0)))));
  EXPECT_FALSE(fs::exists(dir(ModelId::ParakeetV2) / "encoder-model.int8.onnx.partial"));
  EXPECT_FALSE(fs::exists(dir(ModelId::ParakeetV2) / "nemo128.onnx.partial"));
  EXPECT_TRUE(fs::exists(dir(ModelId::ParakeetV2) / "vocab.txt.partial" / "inside")) << "a directory is left alone";
}

// Nothing resumes from a partial file, so a file that was cut short leaves none behind.
TEST_F(ModelDownload, InterruptedBodyKeepsCompletedFilesAndRemovesItsPartial) {
  server->put(path_of(ModelId::ParakeetV2, 0), pattern_bytes(4000, 1));
  server->put(path_of(ModelId::ParakeetV2, 1), pattern_bytes(50000, 2));
  // The second file's body stops at 20000 of its declared 50000 bytes, after the first file has
  // been written.
  server->set_rule(path_of(ModelId::ParakeetV2, 1), {{"truncate", 20000}});
  auto result = download(ModelId::ParakeetV2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            TranscriptionError::download(
                "Download of decoder_joint-model.int8.onnx was cut short: received 20000 of 50000 bytes"));
  EXPECT_EQ(read_file(local(ModelId::ParakeetV2, 0)), pattern_bytes(4000, 1));
  EXPECT_FALSE(fs::exists(local(ModelId::ParakeetV2, 1)));
  EXPECT_TRUE(partials(ModelId::ParakeetV2).empty());
}

// A body without a length that goes on past twice the catalog size is stopped, and leaves no file.
TEST_F(ModelDownload, EndlessBodyIsAStreamErrorWithNoFileLeft) {
  // The first three files are small, so the download reaches the fourth, which is sent without a
  // length.
  for (std::size_t i = 0; i < 3; ++i) server->put(path_of(ModelId::ParakeetV2, i), pattern_bytes(3000, i + 1));
  const std::uint64_t catalog = file(ModelId::ParakeetV2, 3).size;
  // One byte over twice the catalog size is enough to be stopped.
  server->put(path_of(ModelId::ParakeetV2, 3), pattern_bytes(2 * catalog + 1, 4));
  server->set_rule(path_of(ModelId::ParakeetV2, 3), {{"no_length", true}});
  auto result = download(ModelId::ParakeetV2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TranscriptionError::download(fmt::format(
                                "Stream error: the body of vocab.txt goes on past {} bytes", 2 * catalog)));
  EXPECT_FALSE(fs::exists(local(ModelId::ParakeetV2, 3)));
  EXPECT_FALSE(fs::exists(dir(ModelId::ParakeetV2) / "vocab.txt.partial"));
  // No progress event may go above 1.0, even while the body runs past its catalog size.
  for (const auto& e : events()) EXPECT_LE(e["overallProgress"].get<double>(), 1.0) << e.dump();

  // Exactly twice the catalog size is still taken.
  server->put(path_of(ModelId::ParakeetV2, 3), pattern_bytes(2 * catalog, 4));
  // Twice the catalog size is the largest body accepted.
  EXPECT_TRUE(download(ModelId::ParakeetV2));
}

TEST_F(ModelDownload, ProgressEventsComeAtLeastEveryMillionBytes) {
  // 3.5 million bytes with at most about a million bytes between events needs at least four
  // events. The 404 on the second file keeps every event on the first file.
  const std::size_t size = 3500000;
  server->put(path_of(ModelId::ParakeetV3, 0), pattern_bytes(size, 5));
  server->set_rule(path_of(ModelId::ParakeetV3, 1), {{"status", 404}});
  ASSERT_FALSE(download(ModelId::ParakeetV3));
  auto all = events();
  ASSERT_GE(all.size(), 4u);
  std::uint64_t previous = 0;
  for (const auto& e : all) {
    ASSERT_EQ(e["file"], "encoder-model.int8.onnx");
    std::uint64_t received = e["receivedBytes"];
    EXPECT_GE(received, previous);
    // Each gap between events stays below a million bytes plus a slack of 8192.
    EXPECT_LT(received - previous, 1000000u + 8192u);
    EXPECT_EQ(e["totalBytes"], size);
    previous = received;
  }
  EXPECT_EQ(previous, size);
}

TEST_F(ModelDownload, SecondDownloadOfTheSameModelIsBusy) {
  server->put(path_of(ModelId::ParakeetV2, 0), pattern_bytes(6000, 1));
  // Six 1000-byte chunks with a 0.2 s delay between them keep the first download running for over
  // a second, long enough for the second call to overlap it.
  server->set_rule(path_of(ModelId::ParakeetV2, 0), {{"chunk", 1000}, {"delay", 0.2}});
  for (std::size_t i = 1; i < 4; ++i) server->put(path_of(ModelId::ParakeetV2, i), pattern_bytes(2000, 1));
  auto first = std::async(std::launch::async, [&] { return download(ModelId::ParakeetV2); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls for up to ten seconds until the first download is marked as running.
  while (!models::is_downloading(ModelId::ParakeetV2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(models::is_downloading(ModelId::ParakeetV2));
  EXPECT_FALSE(models::is_downloading(ModelId::ParakeetV3));
  auto second = download(ModelId::ParakeetV2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), TranscriptionError::busy("Model parakeet-tdt-0.6b-v2 is already downloading"));
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(models::is_downloading(ModelId::ParakeetV2));
  // Four requests in all means the refused second call made none.
  EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(ModelDownload, ModelDirThatCannotBeCreatedIsAModelError) {
  // A regular file sits where the model directory should be created, so creating the directory
  // fails before any request.
  write_file(model_dir / "parakeet-tdt-0.6b-v2", "a file where the directory should be");
  auto result = download(ModelId::ParakeetV2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "modelError");
  EXPECT_TRUE(result.error().message.starts_with("Failed to create model dir: ")) << result.error().message;
  EXPECT_TRUE(server->requests().empty());
  // The failed start does not leave the model marked as downloading.
  EXPECT_FALSE(models::is_downloading(ModelId::ParakeetV2));
}

TEST_F(ModelDownload, PartialThatCannotBeCreatedIsReported) {
  // A directory under the partial name survives the clean-up; the partial file is only ever created new.
  server->put(path_of(ModelId::ParakeetV2, 0), pattern_bytes(4000, 1));
  fs::path partial = dir(ModelId::ParakeetV2) / "encoder-model.int8.onnx.partial";
  // The directory survives the clean-up of stale partials, so creating the partial file as a new
  // file fails with "File exists".
  fs::create_directories(partial);
  auto result = download(ModelId::ParakeetV2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            TranscriptionError::download(fmt::format("Failed to create {}: File exists", partial.string())));
  EXPECT_FALSE(fs::exists(local(ModelId::ParakeetV2, 0)));
}

}  // namespace
}  // namespace voxmere::testing
