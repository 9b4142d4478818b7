#include "models/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "models/http_download.h"
#include "models/partial_file.h"
#include "util/settings.h"

namespace voxmere::models {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMinimumUndigestedBytes = 1024;
constexpr auto kEventInterval = std::chrono::milliseconds(200);
constexpr std::uint64_t kEventBytes = 1000000;
constexpr std::size_t kProgressStep = 8192;

// One flag per model: set for as long as a download (or a deletion) of that model's files runs.
std::array<std::atomic<bool>, kModelCount> g_downloading{};

float ratio(std::uint64_t part, std::uint64_t whole) {
  return static_cast<float>(part) / static_cast<float>(whole);
}

// Streams one catalog file into its partial file and the digest, sending progress events as it goes.
class FileDownload final : public http::ResponseSink {
 public:
  FileDownload(const protocol::EventSender& events, ModelId id, const ModelFileSpec& file, fs::path partial_path,
               std::uint64_t done, std::uint64_t total)
      : events_(events), id_(id), file_(file), partial_path_(std::move(partial_path)), done_(done), total_(total) {}

  Result<void> on_head(const http::ResponseHead& head) override {
    declared_ = head.content_length;
    expected_ = head.content_length.value_or(file_.size);
    // A server that keeps sending must not fill the disk: stop past the declared length, or past
    // twice the catalog size when none was declared.
    limit_ = head.content_length.value_or(2 * file_.size);
    if (declared_) {
      if (auto room = free_bytes(partial_path_.parent_path()); room && *declared_ > *room) {
        constexpr auto kNoRoom = "Not enough disk space for {}: it needs {} bytes, {} are free";
        return fail(TranscriptionError::download(fmt::format(kNoRoom, file_.name, *declared_, *room)));
      }
    }
    auto created = download::PartialFile::create(partial_path_);
    if (!created) {
      return fail(
          TranscriptionError::download(fmt::format("Failed to create {}: {}", partial_path_.string(), created.error())));
    }
    partial_.emplace(std::move(*created));
    last_event_ = Clock::now();
    return {};
  }

  Result<void> on_body(std::span<const char> piece) override {
    if (received_ + piece.size() > limit_) {
      return fail(TranscriptionError::download(
          fmt::format("Stream error: the body of {} goes on past {} bytes", file_.name, limit_)));
    }
    // Only a file with a catalog digest is judged by one; the others skip the hashing cost.
    if (!file_.sha256.empty()) digest_.update(piece);
    if (auto written = partial_->write_all(piece); !written) return write_error(written.error());
    // Progress is counted in steps of kProgressStep bytes, as if the body came in pieces of that
    // size, so a large receive buffer changes nothing in the events' cadence.
    for (std::size_t at = 0; at < piece.size(); at += kProgressStep) {
      const std::size_t step = std::min(kProgressStep, piece.size() - at);
      received_ += step;
      auto now = Clock::now();
      bool due = false;
      if (now - last_event_ >= kEventInterval) {
        due = true;
      } else {
        bytes_since_event_ += step;
        due = bytes_since_event_ >= kEventBytes;
      }
      if (due) {
        emit_progress(events_, id_, file_.name, received_, expected_,
                      total_ == 0 ? 0.0f : ratio(done_ + received_, total_));
        last_event_ = now;
        bytes_since_event_ = 0;
      }
    }
    return {};
  }

  // The answer of a transfer that has ended: a body other than its declared length is cut short,
  // whatever the transport made of its end; an error of this download's own stands.
  Result<void> judge(Result<void> fetched) const {
    if (!failed_ && declared_ && received_ != *declared_) {
      return tl::make_unexpected(TranscriptionError::download(
          fmt::format("Download of {} was cut short: received {} of {} bytes", file_.name, received_, *declared_)));
    }
    return fetched;
  }

  // Closes the partial file once the body has ended.
  Result<void> finish() {
    if (!partial_) return {};
    if (auto closed = partial_->close(); !closed) return write_error(closed.error());
    return {};
  }

  // Puts the closed partial file in place under its final name.
  Result<void> rename_to(const fs::path& final_path) {
    auto renamed = partial_ ? partial_->rename_to(final_path) : tl::make_unexpected(std::string("no file"));
    if (!renamed) {
      return tl::make_unexpected(TranscriptionError::download(fmt::format(
          "Failed to rename {} \u2192 {}: {}", partial_path_.string(), final_path.string(), renamed.error())));
    }
    return {};
  }

  std::uint64_t received() const { return received_; }
  std::uint64_t expected() const { return expected_; }
  std::string digest() { return digest_.finish_hex(); }

 private:
  tl::unexpected<TranscriptionError> fail(TranscriptionError error) {
    failed_ = true;
    return tl::make_unexpected(std::move(error));
  }
  tl::unexpected<TranscriptionError> write_error(const std::string& why) {
    return fail(TranscriptionError::download(fmt::format("Write error for {}: {}", file_.name, why)));
  }

  // Bytes the file system holding `dir` still gives an unprivileged writer; nullopt when unknown.
  static std::optional<std::uint64_t> free_bytes(const fs::path& dir) {
    struct statvfs info {};
    if (::statvfs(dir.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }

  const protocol::EventSender& events_;
  ModelId id_;
  const ModelFileSpec& file_;
  fs::path partial_path_;
  std::uint64_t done_;
  std::uint64_t total_;
  std::uint64_t expected_ = 0;
  std::uint64_t limit_ = 0;
  std::optional<std::uint64_t> declared_;
  bool failed_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t bytes_since_event_ = 0;
  Clock::time_point last_event_{};
  std::optional<download::PartialFile> partial_;
  download::Sha256Stream digest_;
};

// A final file that is already complete: present, not tiny, and matching its digest when it has one.
std::optional<std::uint64_t> complete_size(const fs::path& path, const ModelFileSpec& file) {
  std::error_code ec;
  std::uint64_t size = fs::file_size(path, ec);
  if (ec || size < kMinimumUndigestedBytes) return std::nullopt;
  if (!file.sha256.empty()) {
    auto digest = compute_sha256(path);
    if (!digest || *digest != file.sha256) return std::nullopt;
  }
  return size;
}

fs::path partial_path_for(const fs::path& dir, const ModelFileSpec& file) {
  return dir / fmt::format("{}.partial", file.name);
}

Result<void> download_all(const fs::path& model_dir, ModelId id, const protocol::EventSender& events) {
  const ModelSpec& row = spec(id);
  fs::path dir = model_dir_for(model_dir, id);

  for (const auto& file : row.files) download::remove_stale_partial(partial_path_for(dir, file));

  auto client = http::Client::build(http::ClientOptions{});
  if (!client) return tl::make_unexpected(client.error());

  std::uint64_t total = 0;
  for (const auto& file : row.files) total += file.size;
  std::uint64_t done = 0;

  for (const auto& file : row.files) {
    fs::path final_path = dir / file.name;
    if (auto size = complete_size(final_path, file)) {
      done += *size;
      emit_progress(events, id, file.name, *size, *size, total == 0 ? 1.0f : ratio(done, total));
      continue;
    }

    fs::path partial_path = partial_path_for(dir, file);
    // Whatever ends this file early, its partial file goes with `body`.
    FileDownload body(events, id, file, partial_path, done, total);
    if (auto fetched = body.judge(client->get(file_url(row, file), body)); !fetched) return fetched;
    if (auto finished = body.finish(); !finished) return finished;

    if (!file.sha256.empty()) {
      if (std::string digest = body.digest(); digest != file.sha256) {
        return tl::make_unexpected(TranscriptionError::integrity(
            fmt::format("SHA-256 mismatch for {}: expected {}, got {}", file.name, file.sha256, digest)));
      }
    } else if (body.received() < kMinimumUndigestedBytes) {
      return tl::make_unexpected(TranscriptionError::download(fmt::format(
          "Download of {} appears empty: received {} bytes. The server may have returned an error page.", file.name,
          body.received())));
    }
    if (auto renamed = body.rename_to(final_path); !renamed) return renamed;
    if (auto synced = download::sync_directory(dir); !synced) {
      return tl::make_unexpected(TranscriptionError::download(fmt::format("Failed to sync {}: {}", dir.string(), synced.error())));
    }
    done += body.received();
    emit_progress(events, id, file.name, body.received(), body.expected(), total == 0 ? 1.0f : ratio(done, total));
  }
  return {};
}

}  // namespace

std::string hosted_file_url(std::string_view repository, std::string_view file) {
  return fmt::format("{}/{}/resolve/main/{}", settings::model_host_base(), repository, file);
}

std::string file_url(const ModelSpec& row, const ModelFileSpec& file) {
  if (row.base_url) return fmt::format("{}/{}", *row.base_url, file.name);
  return hosted_file_url(row.repository, file.name);
}

void emit_progress(const protocol::EventSender& events, ModelId id, std::string_view file, std::uint64_t received,
                   std::uint64_t total, float overall) {
  protocol::Json event = protocol::Json::object();
  event["event"] = "download-progress";
  event["modelId"] = std::string(wire_name(id));
  event["file"] = std::string(file);
  event["receivedBytes"] = received;
  event["totalBytes"] = total;
  // Widened to 64 bits for writing; a non-finite value is written as null.
  event["overallProgress"] = static_cast<double>(overall);
  protocol::send_event(events, event);
}

Result<void> download_model(const fs::path& model_dir, ModelId id, const protocol::EventSender& events) {
  // The folder first, so that the claim can lock it.
  std::error_code ec;
  fs::create_directories(model_dir_for(model_dir, id), ec);
  if (ec) return tl::make_unexpected(TranscriptionError::model(fmt::format("Failed to create model dir: {}", ec.message())));
  DownloadClaim claim(model_dir, id);
  if (!claim.held()) {
    return tl::make_unexpected(TranscriptionError::busy(fmt::format("Model {} is already downloading", wire_name(id))));
  }
  return download_all(model_dir, id, events);
}

bool is_downloading(ModelId id) { return g_downloading[static_cast<std::size_t>(id)].load(); }

DownloadClaim::DownloadClaim(const fs::path& model_dir, ModelId id) : flag_(g_downloading[static_cast<std::size_t>(id)]) {
  bool expected = false;
  if (!flag_.compare_exchange_strong(expected, true)) return;
  auto locked = download::try_lock_folder(model_dir_for(model_dir, id));
  if (!locked) {
    flag_.store(false);
    return;
  }
  lock_fd_ = *locked;
  held_ = true;
}

DownloadClaim::DownloadClaim(ModelId id) : flag_(g_downloading[static_cast<std::size_t>(id)]) {
  bool expected = false;
  held_ = flag_.compare_exchange_strong(expected, true);
}

DownloadClaim::~DownloadClaim() {
  if (!held_) return;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  flag_.store(false);
}

}  // namespace voxmere::models
