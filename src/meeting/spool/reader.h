#pragma once
// Reading the recording's WAV files and spool segments back, and finding the segments a spool holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting/transcript/transcript.h"
#include "orvane/wav.h"
#include "protocol/error.h"
#include "util/fd_io.h"

namespace voxmere::meeting {
class FolderFd;
}

namespace voxmere::meeting::spool {

// Every sample of the segments in order, as floats (read through `root` when given, see
// WavSampleStream::open).
Result<std::vector<float>> concat_segments_to_samples(std::span<const std::filesystem::path> segments,
                                                      const FolderFd* root = nullptr);
// A WAV file's samples read in steps: the one reader of the recording's audio files and spool
// segments. 16-bit data is read in large blocks straight from the file (from any position); narrower
// integer and 32-bit float samples go through the WAV reader in order; any other kind of sample reads
// as 0.0. Data that ends early loses nothing the file holds: every slot the file gives is read, the
// slots it does not give (the file shrank, a read failed) read as 0.0, so the stream always yields
// total() samples, and short_read() says why.
class WavSampleStream {
 public:
  // Error: "Failed to open {}: {}". With `root`, a path below root->path() is opened through that
  // open folder (FolderFd::reach), whatever its path names now; messages name `path`.
  static Result<WavSampleStream> open(const std::filesystem::path& path, const FolderFd* root = nullptr);
  // A spool segment: its 16-bit data runs to the end of the file (the header's sizes are patched
  // after each append, so a crash can leave them behind the data or at 0), and samples deeper than 16
  // bits are refused. Errors: "Failed to open spool segment {}: {}", "Failed to read spool segment
  // {}: sample does not fit in 16 bits".
  static Result<WavSampleStream> open_segment(const std::filesystem::path& path, const FolderFd* root = nullptr);

  // Samples in the file (all channels counted).
  std::uint64_t total() const { return total_; }
  std::uint64_t remaining() const { return total_ - given_; }
  // Fills `out` with the next samples as floats (16-bit values / 32768); fewer than out.size() only
  // at the end.
  std::size_t read(std::span<float> out);
  // The same as 16-bit values, for integer files of at most 16 bits (anything else gives 0).
  std::size_t read_i16(std::span<std::int16_t> out);
  // Passes over the next `count` samples (at most remaining()).
  void skip(std::uint64_t count);
  // The descriptor and byte offset of the next sample of 16-bit data, for copies in the kernel (the
  // caller skip()s what it copied); none for other data.
  std::optional<std::pair<int, std::uint64_t>> raw16() const;
  // Why some slots read as 0.0, once one could not be read.
  const std::optional<std::string>& short_read() const { return short_read_; }
  // "Failed to read spool segment {}: {}" for a segment, "Failed to read {}: {}" otherwise.
  TranscriptionError read_error(const std::string& reason) const;

 private:
  enum class Kind { Int16, IntNarrow, Float32, Zeros };
  WavSampleStream(std::filesystem::path path, bool segment, orvane::wav::WavReader reader, util::UniqueFd fd,
                  Kind kind, std::uint64_t total);
  // Reads the 16-bit data of the next `n` samples into bytes_; gives the whole samples read.
  std::size_t read_raw(std::size_t n);
  void fell_short(std::string reason);

  std::filesystem::path path_;
  bool segment_;
  orvane::wav::WavReader reader_;
  util::UniqueFd fd_;
  Kind kind_;
  std::uint64_t total_;
  std::uint64_t given_ = 0;
  std::optional<std::string> short_read_;
  std::vector<unsigned char> bytes_;
  std::vector<std::int16_t> ints_;
};
// A WAV file's samples as floats, as WavSampleStream::open reads them.
Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path);
// A channel's spool segments read as one stream of samples from any position, each segment read as
// concat_segments_to_samples reads it and only where asked, so a long span never sits in memory.
class SpoolSamples {
 public:
  // Opens each segment's header to count its samples; errors as concat_segments_to_samples gives them.
  // Through `root` when given, which must outlive this.
  static Result<SpoolSamples> open(std::span<const std::filesystem::path> segments, const FolderFd* root = nullptr);

  // Samples in all the segments.
  std::uint64_t total() const { return total_; }
  // Moves to sample `position` of the joined channel (total() at most).
  void seek(std::uint64_t position);
  // Fills `out` with the next samples; fewer only at the end. Error: "Failed to read spool segment {}: {}".
  Result<std::size_t> read(std::span<float> out);

 private:
  SpoolSamples() = default;
  struct Part {
    std::filesystem::path path;
    std::uint64_t start;
    std::uint64_t samples;
  };

  std::vector<Part> parts_;
  const FolderFd* root_ = nullptr;
  std::uint64_t total_ = 0;
  std::uint64_t position_ = 0;
  std::optional<WavSampleStream> open_;  // the segment being read
  std::size_t open_index_ = 0;
};

// The *.wav files now in the channel's spool directory, sorted by path; empty when unreadable. The
// spool's folders are opened through `root`, never through a link; the paths name them below
// root.path().
std::vector<std::filesystem::path> list_existing_segments(const FolderFd& root, transcript::Channel channel);
// The same in `dir` opened now.
std::vector<std::filesystem::path> list_existing_segments(const std::filesystem::path& dir,
                                                          transcript::Channel channel);
// A segment's name as the writer names it: six digits or more, then ".wav".
bool is_segment_name(std::string_view name);

}  // namespace voxmere::meeting::spool
