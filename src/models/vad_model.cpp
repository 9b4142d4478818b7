#include "models/vad_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/http_download.h"
#include "models/model_download.h"
#include "models/models.h"
#include "models/partial_file.h"
#include "util/settings.h"

namespace voxmere::vad_model {
namespace fs = std::filesystem;

std::mutex DOWNLOAD_LOCK;

namespace {

constexpr const char* kFileName = "silero_vad_v4.onnx";
// The file is 1.8 MB. Its download has a floor that a trickle cannot pass: on average 32 KiB a second
// over any 10 s, and no more than 4 MiB in all, so that a caller (a dictation's stop, a preload, a
// meeting start) waits about two minutes at the very most.
constexpr long kMinRate = 32 * 1024;
constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr std::uint64_t kMaxBytes = 4u << 20;

// Streams the body into the partial file and the digest; the server's length is not used. The
// partial file goes with this object unless it was renamed into place.
class VadDownload final : public http::ResponseSink {
 public:
  explicit VadDownload(fs::path partial_path) : partial_path_(std::move(partial_path)) {}

  Result<void> on_head(const http::ResponseHead&) override {
    auto created = download::PartialFile::create(partial_path_);
    if (!created) {
      return tl::make_unexpected(
          TranscriptionError::download(fmt::format("Failed to create {}: {}", partial_path_.string(), created.error())));
    }
    partial_.emplace(std::move(*created));
    return {};
  }

  Result<void> on_body(std::span<const char> piece) override {
    received_ += piece.size();
    if (received_ > kMaxBytes) {
      return tl::make_unexpected(TranscriptionError::download(
          fmt::format("Stream error: the body of {} goes on past {} bytes", kFileName, kMaxBytes)));
    }
    digest_.update(piece);
    if (auto written = partial_->write_all(piece); !written) return write_error(written.error());
    return {};
  }

  Result<void> finish() {
    if (!partial_) return {};
    if (auto closed = partial_->close(); !closed) return write_error(closed.error());
    return {};
  }

  std::string digest() { return digest_.finish_hex(); }

  // Puts the closed partial file in place; the error is the operating system's text.
  tl::expected<void, std::string> rename_to(const fs::path& final_path) {
    if (!partial_) return tl::make_unexpected(std::string("no file"));
    return partial_->rename_to(final_path);
  }

 private:
  static tl::unexpected<TranscriptionError> write_error(const std::string& why) {
    return tl::make_unexpected(TranscriptionError::download(fmt::format("Write error: {}", why)));
  }

  fs::path partial_path_;
  std::uint64_t received_ = 0;
  std::optional<download::PartialFile> partial_;
  download::Sha256Stream digest_;
};

bool verified(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return false;
  auto digest = models::compute_sha256(path);
  return digest && *digest == settings::vad_sha256();
}

Result<fs::path> provision(const fs::path& model_dir) {
  fs::path final_path = vad_model_path(model_dir);
  if (verified(final_path)) return final_path;

  fs::path dir = final_path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return tl::make_unexpected(
        TranscriptionError::download(fmt::format("Failed to create VAD model dir: {}", ec.message())));
  }
  fs::path partial_path = dir / fmt::format("{}.partial", kFileName);
  download::remove_stale_partial(partial_path);

  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = kRateWindow;
  options.min_rate = kMinRate;
  auto client = http::Client::build(options);
  if (!client) return tl::make_unexpected(client.error());

  VadDownload body(partial_path);
  if (auto fetched = client->get(vad_model_url(), body); !fetched) return tl::make_unexpected(fetched.error());
  if (auto finished = body.finish(); !finished) return tl::make_unexpected(finished.error());

  std::string digest = body.digest();
  if (digest != settings::vad_sha256()) {
    return tl::make_unexpected(TranscriptionError::integrity(
        fmt::format("SHA-256 mismatch for {}: expected {}, got {}", kFileName, settings::vad_sha256(), digest)));
  }
  if (auto renamed = body.rename_to(final_path); !renamed) {
    return tl::make_unexpected(TranscriptionError::download(fmt::format(
        "Failed to rename {} -> {}: {}", partial_path.string(), final_path.string(), renamed.error())));
  }
  if (auto synced = download::sync_directory(dir); !synced) {
    return tl::make_unexpected(TranscriptionError::download(fmt::format("Failed to sync {}: {}", dir.string(), synced.error())));
  }
  return final_path;
}

}  // namespace

fs::path vad_model_path(const fs::path& model_dir) { return model_dir / "silero-vad" / kFileName; }

std::string vad_model_url() {
  return models::hosted_file_url(fmt::format("{}/vad", settings::vad_owner()), "silero_vad.onnx");
}

namespace {

// The attempts that have ended, and the error of the last one when it failed (written under
// DOWNLOAD_LOCK): a caller that waited while an attempt ran gets that attempt's answer, instead of
// starting another one of the same length behind it.
std::atomic<std::uint64_t> g_attempts_ended{0};
std::optional<std::pair<fs::path, TranscriptionError>> g_last_failure;

}  // namespace

Result<fs::path> ensure_vad_model(const fs::path& model_dir) {
  const std::uint64_t ended_before = g_attempts_ended.load();
  std::lock_guard lock(DOWNLOAD_LOCK);
  if (g_attempts_ended.load() != ended_before && g_last_failure && g_last_failure->first == model_dir) {
    return tl::make_unexpected(g_last_failure->second);
  }
  auto result = provision(model_dir);
  if (result) {
    g_last_failure.reset();
  } else {
    g_last_failure.emplace(model_dir, result.error());
  }
  g_attempts_ended.fetch_add(1);
  return result;
}

namespace {

// What tells one model file from another at the same path.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct LoadedModel {
  fs::path path;
  FileIdentity identity;
  std::shared_ptr<const orvane::vad::silero::SileroModel> model;
};

// A handful of files at most are ever in use (the model directory's, the one beside the executable).
constexpr std::size_t kMaxLoaded = 4;
std::mutex g_loaded_mutex;
std::vector<LoadedModel> g_loaded;

}  // namespace

orvane::error::Result<std::shared_ptr<const orvane::vad::silero::SileroModel>> loaded_vad_model(const fs::path& path) {
  const auto identity = identity_of(path);
  std::vector<LoadedModel> released;  // dropped after the lock: the last detector may be gone
  std::lock_guard lock(g_loaded_mutex);
  auto found = std::find_if(g_loaded.begin(), g_loaded.end(), [&](const LoadedModel& m) { return m.path == path; });
  if (found != g_loaded.end() && identity && found->identity == *identity) return found->model;
  // Loaded under the lock, so that users starting together (two meeting channels) share one build.
  auto loaded = orvane::vad::silero::SileroModel::load(path);
  if (!loaded) return tl::make_unexpected(std::move(loaded.error()));
  if (found != g_loaded.end()) {
    released.push_back(std::move(*found));
    g_loaded.erase(found);
  }
  if (identity) {
    if (g_loaded.size() == kMaxLoaded) {
      released.push_back(std::move(g_loaded.front()));
      g_loaded.erase(g_loaded.begin());
    }
    g_loaded.push_back(LoadedModel{path, *identity, *loaded});
  }
  return *loaded;
}

}  // namespace voxmere::vad_model
