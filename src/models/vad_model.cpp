#include "models/vad_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/http_download.h"
#include "models/model_download.h"
#include "models/models.h"
#include "models/partial_file.h"
#include "util/fd_io.h"
#include "util/log.h"
#include "util/settings.h"

namespace voxmere::vad_model {
namespace fs = std::filesystem;

std::mutex DOWNLOAD_LOCK;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFileName = "silero_vad_v4.onnx";
// A caller (a dictation's stop, a preload, a meeting start) waits for the file at most kProvisionBound,
// plus the hashing of a file already there: that bounds the wait for another caller's or another
// service's download, and the download itself, from its connect through every redirect to the body's
// last byte (a redirect's body is never read). The file is 1.8 MB; a trickle fails sooner, on a floor
// of 32 KiB a second on average over any 10 s, and a body that goes on past 4 MiB fails there.
constexpr auto kProvisionBound = std::chrono::seconds(kProvisionBoundSeconds);
constexpr long kMinRate = 32 * 1024;
constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr std::uint64_t kMaxBytes = 4u << 20;
// What an attempt may take past its bound to put a downloaded file on disk (sync, rename), for a caller
// that waits for it.
constexpr auto kDiskWorkAllowance = std::chrono::seconds(10);
// How often a caller looks whether another service's claim on the folder has ended (flock has no
// timed wait).
constexpr auto kClaimPoll = std::chrono::milliseconds(50);

const char* const kClaimedElsewhere = "The voice-activity model is being downloaded by another service";
const char* const kFailedElsewhere = "Another service's download of the voice-activity model did not complete";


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

Result<fs::path> provision(const fs::path& model_dir, Clock::time_point deadline) {
  fs::path final_path = vad_model_path(model_dir);
  if (verified(final_path)) return final_path;

  fs::path dir = final_path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return tl::make_unexpected(
        TranscriptionError::download(fmt::format("Failed to create VAD model dir: {}", ec.message())));
  }
  // Another service downloading into this folder is waited for, within the bound, and its file used.
  std::optional<int> locked = download::try_lock_folder(dir);
  const bool waited = !locked;
  if (waited) util::log_speech("Waiting for another service's download of {}", final_path.string());
  while (!locked) {
    if (Clock::now() + kClaimPoll > deadline) return tl::make_unexpected(TranscriptionError::busy(kClaimedElsewhere));
    std::this_thread::sleep_for(kClaimPoll);
    locked = download::try_lock_folder(dir);
  }
  // The folder's claim across processes, held from before the partial file is touched until the file
  // is in place: two services never write, or remove, each other's partial file.
  const util::UniqueFd claim(*locked);
  if (waited) {
    if (verified(final_path)) return final_path;
    return tl::make_unexpected(TranscriptionError::busy(kFailedElsewhere));
  }

  fs::path partial_path = dir / fmt::format("{}.partial", kFileName);
  download::remove_stale_partial(partial_path);

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = kRateWindow;
  options.min_rate = kMinRate;
  options.total_timeout = std::max(left, std::chrono::milliseconds(1));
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

// One provisioning in flight per model directory; callers for the same directory that come while it
// runs wait for it and share its answer (the file, or its error) instead of starting another one of
// the same length behind it. Guarded by DOWNLOAD_LOCK, which is not held while the attempt runs.
struct Attempt {
  fs::path model_dir;
  std::optional<Result<fs::path>> result;
};
std::condition_variable g_attempt_ended;
std::vector<std::shared_ptr<Attempt>> g_running;

}  // namespace

Result<fs::path> ensure_vad_model(const fs::path& model_dir) {
  const auto deadline = Clock::now() + kProvisionBound;
  std::unique_lock lock(DOWNLOAD_LOCK);
  auto running = std::find_if(g_running.begin(), g_running.end(),
                              [&](const std::shared_ptr<Attempt>& a) { return a->model_dir == model_dir; });
  if (running != g_running.end()) {
    std::shared_ptr<Attempt> attempt = *running;
    // The attempt ends within its own bound, which began before this call, plus its writing to disk;
    // the deadline only guards.
    if (!g_attempt_ended.wait_until(lock, deadline + kDiskWorkAllowance, [&] { return attempt->result.has_value(); })) {
      return tl::make_unexpected(TranscriptionError::busy("The voice-activity model is being downloaded"));
    }
    return *attempt->result;
  }
  auto attempt = std::make_shared<Attempt>();
  attempt->model_dir = model_dir;
  g_running.push_back(attempt);
  lock.unlock();
  Result<fs::path> result = provision(model_dir, deadline);
  lock.lock();
  attempt->result = result;
  std::erase(g_running, attempt);
  g_attempt_ended.notify_all();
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
