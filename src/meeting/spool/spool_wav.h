#pragma once
// What the spool's files share inside the spool module: the 16 kHz mono 16-bit WAV header, and the
// one writer of such files under a temporary name.

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "protocol/error.h"
#include "util/fd_io.h"

namespace voxmere::meeting {
class FolderFd;
}

namespace voxmere::meeting::spool {

inline constexpr std::size_t kHeaderBytes = 44;
// Samples per block when joining, mixing and reading back: large reads and writes, little memory.
inline constexpr std::size_t kBlockSamples = 1 << 18;

inline void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
inline std::int16_t get16(const unsigned char* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// The header of a 16 kHz mono 16-bit PCM file holding `data_bytes` of samples.
std::array<unsigned char, kHeaderBytes> pcm_header(std::uint32_t data_bytes);

inline TranscriptionError audio_error(std::string message) { return TranscriptionError::audio(message); }

// A 16 kHz mono 16-bit WAV file being written under a temporary name: the header first, the data
// after it, then the sizes patched and the file synced and renamed into place. Dropped unfinished,
// nothing is left under the name.
class Pcm16Output {
 public:
  // `out` lies in a folder of the service (audio/) inside the recording folder: that one is opened
  // without following a link (made when missing), the recording folder as named. Errors: "Failed to
  // create audio dir: {}", "Failed to create {}: {}".
  static Result<Pcm16Output> create(const std::filesystem::path& out);
  // As `name` in the open folder `folder`. Error: "Failed to create {}: {}".
  static Result<Pcm16Output> create(const FolderFd& folder, const std::string& name);

  int fd() const { return file_.fd(); }
  const std::filesystem::path& path() const { return path_; }
  // Error: "Failed to write {}: {}".
  Result<void> append(const unsigned char* bytes, std::size_t size);
  // Counts data that reached the file by other means (a copy in the kernel).
  void appended(std::uint64_t bytes);
  TranscriptionError write_error(int error) const;
  // Completes the header and seals the file: whole on disk under its temporary name, to be put in
  // place by its commit. Error: "Failed to finalize {}: {}".
  Result<util::AtomicFile> seal() &&;
  // Seals and puts the file in place. Error: "Failed to finalize {}: {}".
  Result<void> finish();

 private:
  Pcm16Output(std::filesystem::path path, util::AtomicFile file) : path_(std::move(path)), file_(std::move(file)) {}

  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

  std::filesystem::path path_;
  util::AtomicFile file_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t written_back_ = 0;
};

// Puts a sealed file in place; the error as a writer words a failed finish ("Failed to finalize {}:
// {}"). Gives its path.
Result<std::filesystem::path> commit_staged(util::AtomicFile file);

// The mix of the channel files `me` and `them` (either may be absent) for dir/audio/mixed.wav, sealed
// under its temporary name; none without either.
Result<std::optional<util::AtomicFile>> stage_mix_from_files(const std::filesystem::path& dir,
                                                             const std::optional<std::filesystem::path>& me,
                                                             const std::optional<std::filesystem::path>& them);
// The same as mixed.wav in the open folder `audio`, the channel files read through `root` when given.
Result<std::optional<util::AtomicFile>> stage_mix_from_files(const FolderFd& audio,
                                                             const std::optional<std::filesystem::path>& me,
                                                             const std::optional<std::filesystem::path>& them,
                                                             const FolderFd* root);

}  // namespace voxmere::meeting::spool
