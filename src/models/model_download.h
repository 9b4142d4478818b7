#pragma once
// Downloading a catalog model's files over HTTPS into the model directory, with "download-progress"
// events and SHA-256 checks. Files are written under "{name}.partial" and renamed when accepted.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/models.h"
#include "protocol/error.h"
#include "protocol/model_id.h"
#include "protocol/protocol.h"

namespace voxmere::models {

// A file in a repository of the model-hosting service: {base}/{repository}/resolve/main/{file}.
std::string hosted_file_url(std::string_view repository, std::string_view file);
// Where a catalog file is fetched from: the row's base URL when it has one, else its repository.
std::string file_url(const ModelSpec& row, const ModelFileSpec& file);

// Sends one "download-progress" event; a closed channel drops it.
void emit_progress(const protocol::EventSender& events, ModelId id, std::string_view file, std::uint64_t received,
                   std::uint64_t total, float overall);

// Blocking; returns when every file of the model is in place or at the first failure. A second call
// for a model whose download is still running is refused at once with "busy".
Result<void> download_model(const std::filesystem::path& model_dir, ModelId id, const protocol::EventSender& events);

// True while a download_model call for the model runs (its files must not be deleted meanwhile).
bool is_downloading(ModelId id);

// Exclusive use of a model's files: a download holds it for its whole run, and so does a deletion,
// so neither can start while the other runs. It holds across processes too, through an exclusive
// lock on the model's folder (when the folder exists), which ends with the claim and leaves no file
// behind; two services on one model directory then never write one partial file.
class DownloadClaim {
 public:
  DownloadClaim(const std::filesystem::path& model_dir, ModelId id);
  // Within this process only.
  explicit DownloadClaim(ModelId id);
  ~DownloadClaim();
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
  int lock_fd_ = -1;
};

}  // namespace voxmere::models
