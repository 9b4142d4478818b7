// ensure_vad_model with the real Silero VAD v4 file served by the loopback HTTPS server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "fixtures/https_server.h"
#include "models/models.h"
#include "models/vad_model.h"
#include "util/settings.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;

class VadModel : public ::testing::Test {
 protected:
  // Every test here is skipped unless the build has the test settings, because the URL and digest
  // under test come from those settings. The fetched model file must have exactly the expected
  // size; otherwise the test stops with a hint, instead of failing later as a puzzling digest
  // mismatch.
  void SetUp() override {
    if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
    real = read_file(VOXMERE_SILERO_MODEL);
    ASSERT_EQ(real.size(), 1807522u) << "run scripts/fetch_third_party.sh";
    server = std::make_unique<HttpsServer>();
    // Only the path part of the URL is used as the server key, so the settings' host must point at
    // this loopback server for requests to reach it.
    path = url_path(vad_model::vad_model_url());
    server->put(path, real);
  }
  // Where ensure_vad_model leaves the verified file: a "silero-vad" subfolder of the model
  // directory.
  fs::path final_path() const { return model_dir / "silero-vad" / "silero_vad_v4.onnx"; }
  // The temporary name a download writes to before it takes the final name; the tests check that
  // no call leaves it behind.
  fs::path partial_path() const { return model_dir / "silero-vad" / "silero_vad_v4.onnx.partial"; }

  std::string real;
  std::string path;
  // Held by pointer so the server only starts after the skip check in SetUp.
  std::unique_ptr<HttpsServer> server;
  TempDir model_dir;
};

// The URL is built from model_host_base and vad_owner, and the expected digest is the one carried
// by the settings.
TEST_F(VadModel, UrlAndDigestComeFromTheSettings) {
  EXPECT_EQ(vad_model::vad_model_url(),
            fmt::format("{}/{}/vad/resolve/main/silero_vad.onnx", settings::model_host_base(), settings::vad_owner()));
  EXPECT_EQ(settings::vad_sha256(), "a35ebf52fd3ce5f1469b2a36158dba761bc47b973ea3382b3186ca15b1f5af28");
}

// A stale partial from an earlier run neither blocks the download nor is mistaken for the file.
// The first call downloads the file, moves it into place and removes the partial. The second call
// finds a file whose digest matches and makes no request, so the count stays at 1.
TEST_F(VadModel, MissingFileIsDownloadedThenFoundWithoutARequest) {
  write_file(partial_path(), "stale");
  auto first = vad_model::ensure_vad_model(model_dir.path());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, final_path());
  EXPECT_EQ(read_file(final_path()), real);
  EXPECT_FALSE(fs::exists(partial_path()));
  EXPECT_EQ(server->requests().size(), 1u);

  auto second = vad_model::ensure_vad_model(model_dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, final_path());
  EXPECT_EQ(server->requests().size(), 1u) << "a verified file needs no network";
}

// One flipped bit at offset 1000 fails the digest check, so the file is fetched again with exactly
// one request for the model path.
TEST_F(VadModel, OneChangedByteIsReplaced) {
  std::string damaged = real;
  damaged[1000] ^= 0x01;
  write_file(final_path(), damaged);
  ASSERT_TRUE(vad_model::ensure_vad_model(model_dir.path()));
  EXPECT_EQ(read_file(final_path()), real);
  EXPECT_EQ(server->requests(), std::vector<std::string>{path});
}

// Removing the server entry gives a 404. The download error names the status, the reason phrase
// and the full URL, and no file is left under either name.
TEST_F(VadModel, NotFoundNamesStatusReasonAndUrl) {
  server->remove(path);
  auto result = vad_model::ensure_vad_model(model_dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            TranscriptionError::download(fmt::format("HTTP 404 Not Found for {}", vad_model::vad_model_url())));
  EXPECT_FALSE(fs::exists(final_path()));
  EXPECT_FALSE(fs::exists(partial_path()));
}

// The server body is 4000 pattern bytes unlike the model, while the existing final file is a
// 5000-byte prefix of it. The "got" digest is that of the body the server stored, so the mismatch
// comes from the downloaded body, not from the old file. That old file stays untouched.
TEST_F(VadModel, WrongBodyIsAnIntegrityErrorAndTheDamagedFileStays) {
  std::string other = pattern_bytes(4000, 3);
  server->put(path, other);
  std::string damaged = real.substr(0, 5000);
  write_file(final_path(), damaged);
  auto result = vad_model::ensure_vad_model(model_dir.path());
  ASSERT_FALSE(result);
  std::string got = models::compute_sha256(server->root() / path.substr(1)).value();
  EXPECT_EQ(result.error(), TranscriptionError::integrity(fmt::format(
                                "SHA-256 mismatch for silero_vad_v4.onnx: expected {}, got {}", settings::vad_sha256(), got)));
  EXPECT_FALSE(fs::exists(partial_path()));
  EXPECT_EQ(read_file(final_path()), damaged) << "only a verified download replaces a file";
}

// The "truncate" rule cuts the body at 100000 bytes. An empty rule object then restores the full
// body, and the success afterwards shows the failed call left nothing that blocks a retry.
TEST_F(VadModel, InterruptedBodyIsAStreamErrorAndKeepsNoFinalFile) {
  server->set_rule(path, {{"truncate", 100000}});
  auto result = vad_model::ensure_vad_model(model_dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "downloadError");
  EXPECT_TRUE(result.error().message.starts_with("Stream error: ")) << result.error().message;
  EXPECT_FALSE(fs::exists(final_path()));
  EXPECT_FALSE(fs::exists(partial_path())) << "a failed download leaves no partial file";
  // The next call succeeds.
  server->set_rule(path, nlohmann::json::object());
  ASSERT_TRUE(vad_model::ensure_vad_model(model_dir.path()));
  EXPECT_EQ(read_file(final_path()), real);
  EXPECT_FALSE(fs::exists(partial_path()));
}

// A compressed body is refused before anything is stored (the digest would refuse it only after); a
// body that floods past any size the file could have ends there. Neither leaves a final or partial
// file. A redirect whose body never ends is followed at once, and the file it leads to is stored exact.
TEST_F(VadModel, AnswersThatAreNotTheFileLeaveNoFileAndEndlessRedirectBodiesDoNotHold) {
  struct Row {
    nlohmann::json rule;
    std::string message;
  };
  const std::string url = vad_model::vad_model_url();
  // First row: a raw head declaring gzip, with the body really gzip-encoded. Second row: an 8 MiB
  // (8 << 20) endless body, twice the 4194304-byte cap named in its message.
  const std::vector<Row> rows = {
      {{{"raw", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {length}\r\n\r\n"}, {"encode", "gzip"}},
       fmt::format("Unsupported Content-Encoding gzip for {}", url)},
      {{{"endless", 8 << 20}}, "Stream error: the body of silero_vad_v4.onnx goes on past 4194304 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    server->set_rule(path, row.rule);
    auto result = vad_model::ensure_vad_model(model_dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TranscriptionError::download(row.message));
    EXPECT_FALSE(fs::exists(final_path()));
    EXPECT_FALSE(fs::exists(partial_path()));
  }
  // The redirect answer itself streams an endless 64 KiB body. Success shows the client follows
  // the Location without reading that body to its end.
  server->put("/moved/silero_vad.onnx", real);
  server->set_rule(path, {{"redirect", server->base() + "/moved/silero_vad.onnx"}, {"endless", 64 << 10}});
  auto moved = vad_model::ensure_vad_model(model_dir.path());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_file(final_path()), real);
}

// Four threads call at once on the same directory. A single request afterwards shows the later
// callers waited for the first download and received its path, instead of starting downloads of
// their own.
TEST_F(VadModel, ConcurrentCallersShareOneDownload) {
  // Slow enough that the callers overlap.
  server->set_rule(path, {{"chunk", 300000}, {"delay", 0.1}});
  std::vector<std::future<Result<fs::path>>> callers;
  for (int i = 0; i < 4; ++i) {
    // The lambda captures the fixture by reference; each future is joined by get below, while the
    // fixture is still alive.
    callers.push_back(std::async(std::launch::async, [&] { return vad_model::ensure_vad_model(model_dir.path()); }));
  }
  for (auto& caller : callers) {
    auto result = caller.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, final_path());
  }
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(read_file(final_path()), real);
}

// A plain file named "silero-vad" makes the subfolder impossible to create, and the call fails
// before any network request.
TEST_F(VadModel, DirectoryThatCannotBeCreatedIsADownloadError) {
  write_file(model_dir / "silero-vad", "not a directory");
  auto result = vad_model::ensure_vad_model(model_dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "downloadError");
  EXPECT_TRUE(result.error().message.starts_with("Failed to create VAD model dir: ")) << result.error().message;
  EXPECT_TRUE(server->requests().empty());
}

// The loaded network of a model file is built once: later callers get the same model (and no new
// session) until the file changes; a missing file is the library's model-not-found.
TEST(LoadedVadModel, OneSessionPerFileUntilTheFileChanges) {
  TempDir dir;
  const fs::path file = dir / "silero_vad_v4.onnx";
  fs::copy_file(VOXMERE_SILERO_MODEL, file);
  // sessions_built is a process-wide counter, so the test compares against the value read before
  // loading, not against zero.
  const std::uint64_t built = orvane::vad::silero::SileroModel::sessions_built();
  auto first = vad_model::loaded_vad_model(file);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto again = vad_model::loaded_vad_model(file);
  ASSERT_TRUE(again.has_value());
  // The same pointer means the second call was served from the cache.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(orvane::vad::silero::SileroModel::sessions_built(), built + 1);

  // A new download puts another file at the path: it is loaded anew, earlier detectors keep theirs.
  fs::remove(file);
  fs::copy_file(VOXMERE_SILERO_MODEL, file);
  // A fresh copy could keep the same modification time at coarse clock resolution. Pushing it 5
  // seconds forward makes the change visible to the cache.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  auto replaced = vad_model::loaded_vad_model(file);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->get(), first->get());
  EXPECT_EQ(orvane::vad::silero::SileroModel::sessions_built(), built + 2);
  // A count of 2 leaves no reference in the cache: loading the replacement released the first
  // model, which lives on only in the callers' pointers.
  EXPECT_EQ(first->use_count(), 2);  // `first` and `again`: the cache let go of it

  // The missing file is reported with the library's model-not-found text followed by the full
  // path.
  auto missing = vad_model::loaded_vad_model(dir / "absent.onnx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "model not found: " + (dir / "absent.onnx").string());
}

}  // namespace
}  // namespace voxmere::testing
