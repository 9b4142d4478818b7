#pragma once
// The spool's layer: a meeting recording's audio as 60 s WAV segments per channel, 16 kHz mono 16-bit.
// The spool of a meeting recording (60 s WAV segments per channel, 16 kHz mono 16-bit) and the audio
// files made from it: joined channel files and the mix of both channels.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "meeting/spool/held_audio.h"
#include "meeting/transcript/transcript.h"
#include "orvane/wav.h"
#include "protocol/error.h"
#include "util/fd_io.h"

namespace voxmere::meeting {
class FolderFd;
}

namespace voxmere::meeting::spool {

// 60 s at 16 kHz.
inline constexpr std::size_t kSegmentSamples = 960000;
inline constexpr std::uint32_t kSampleRate = 16000;

// Clamp to [-1, 1], scale by 32767, truncate toward zero; NaN gives 0.
std::int16_t to_i16(float sample);
// value / 32768.
inline float from_i16(std::int16_t value) { return static_cast<float>(value) / 32768.0f; }

// dir/spool/<channel>/
std::filesystem::path spool_dir(const std::filesystem::path& dir, transcript::Channel channel);
// dir/spool/<channel>/{:06}.wav
std::filesystem::path segment_path(const std::filesystem::path& dir, transcript::Channel channel, std::uint32_t index);
// dir/audio/<channel>.wav
std::filesystem::path final_audio_path(const std::filesystem::path& dir, transcript::Channel channel);

class SegmentFile;

// Writes one channel's spool. Every segment on disk is a complete WAV file at every moment: the
// header's sizes are patched after each append, so a crash or an abandoned writer loses nothing that
// was written. A write that finds no room holds what it could not write (see HeldAudio) and writes it
// first once the disk takes data again. Owned by one thread.
class SpoolWriter {
 public:
  // Creates dir/spool/<channel>/ with its parents (the spool's folders never through a link, each
  // synced into its parent when made); opens no file. `hold_limit` bounds the held audio, in samples.
  // Error: "audioError" "Failed to create spool dir: {}".
  static Result<SpoolWriter> create(const std::filesystem::path& dir, transcript::Channel channel,
                                    std::size_t hold_limit = kHeldAudioLimit);
  // The same inside the recording folder `recording` as it was opened; `dir` names it in paths.
  static Result<SpoolWriter> create(const FolderFd& recording, const std::filesystem::path& dir,
                                    transcript::Channel channel, std::size_t hold_limit = kHeldAudioLimit);

  SpoolWriter(SpoolWriter&&) noexcept;
  SpoolWriter& operator=(SpoolWriter&&) noexcept;
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;
  // Closes the open segment, ignoring failures.
  ~SpoolWriter();

  // Appends 16 kHz samples after any held ones, opening and closing segments as needed. A failure
  // for want of room holds what was not written, up to the bound, and succeeds. Errors (a failure
  // that does not pass, or the bound reached): "Failed to open spool segment: {}", "Spool write
  // failed: {}", "Failed to finalize spool segment: {}".
  Result<void> write(std::span<const float> samples);
  // Completes and closes the open segment, if any; the segment is released either way.
  Result<void> close_current_segment();
  // Writes what is held, closes the current segment and returns every segment path in order. Audio
  // still held then is lost with the writer: the write's error, saying how much.
  Result<std::vector<std::filesystem::path>> finish() &&;

  const std::vector<std::filesystem::path>& segments() const { return segments_; }
  std::size_t samples_in_segment() const { return samples_in_segment_; }
  // Samples that wait for room, and the failure they wait out.
  std::size_t held_samples() const { return held_.held(); }
  const std::optional<TranscriptionError>& hold_cause() const { return held_.cause(); }
  std::size_t hold_limit() const { return held_.limit(); }
  // Forgets the held audio (a cancelled recording keeps none of it).
  void discard_held() { held_.clear(); }
  // The spool folders this writer made (dir/spool, dir/spool/<channel>), outermost first.
  const std::vector<std::filesystem::path>& made_folders() const { return made_folders_; }

 private:
  SpoolWriter(std::filesystem::path dir, transcript::Channel channel, FolderFd folder, std::size_t hold_limit);
  // Appends without holding anything: how many samples reached the spool, and why not all.
  WriteOutcome write_through(std::span<const float> samples);

  std::filesystem::path dir_;
  // dir/spool/<channel>/, opened when the writer was made: every segment is made relative to it.
  std::unique_ptr<FolderFd> folder_;
  std::vector<std::filesystem::path> segments_;
  std::unique_ptr<SegmentFile> current_;
  std::size_t samples_in_segment_ = 0;
  std::uint32_t next_index_ = 0;
  transcript::Channel channel_;
  HeldAudio held_;
  std::vector<std::filesystem::path> made_folders_;
};

// Joins the segments into one WAV file `out` (parents created), copying their data in large blocks.
// The file is written under a temporary name and synced before it takes its name, so `out` never
// shows a partial file; on failure nothing is left of it.
Result<void> concat_segments(std::span<const std::filesystem::path> segments, const std::filesystem::path& out);
// What a join of leftover segments did with one of them.
struct SegmentOutcome {
  enum class Kind {
    Joined,      // every sample is in the output
    NoAudio,     // 0 bytes, or a header alone: skipped
    Unreadable,  // could not be opened (left out), or some slots not read (joined with silence there)
  };
  std::filesystem::path path;
  Kind kind;
  std::string reason;         // for NoAudio and Unreadable
  std::uint64_t samples = 0;  // samples it gave the output
};
struct LeftoverJoin {
  bool made = false;  // `out` was written: some segment held audio
  std::vector<SegmentOutcome> segments;
  // stage_leftover_segments only: the joined file, sealed and not yet in place.
  std::optional<util::AtomicFile> staged;
};
// Joins a spool that no recording finished into `out`, written as concat_segments writes it: every
// segment that holds audio in order, each for all the data its file holds (its header's sizes may lag
// behind). Segments without audio are skipped, ones that cannot be opened left out; `out` is made only
// when some segment holds audio. Fails only on the output.
Result<LeftoverJoin> join_leftover_segments(std::span<const std::filesystem::path> segments,
                                            const std::filesystem::path& out);
// The same as `name` in the open folder `folder`, the segments read through `root` when given, left
// sealed under its temporary name in `staged` (see util::commit_together).
Result<LeftoverJoin> stage_leftover_segments(std::span<const std::filesystem::path> segments, const FolderFd& folder,
                                             const std::string& name, const FolderFd* root);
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

// Writes dir/audio/mixed.wav from one channel's samples as they arrive: the bytes that
// write_mixed_audio(dir, samples, none) writes for the same samples, through the same writer (under a
// temporary name until finish()), without holding them.
class MixedAudioWriter {
 public:
  // In dir/audio/ (made when missing, never through a link). Errors: "Failed to create audio dir:
  // {}", "Failed to create {}: {}".
  static Result<MixedAudioWriter> create(const std::filesystem::path& dir);
  // As mixed.wav in the open folder `audio`.
  static Result<MixedAudioWriter> create(const FolderFd& audio);

  MixedAudioWriter(MixedAudioWriter&&) noexcept;
  MixedAudioWriter& operator=(MixedAudioWriter&&) noexcept;
  // Unfinished, nothing is left of the file.
  ~MixedAudioWriter();

  // Error: "Failed to write {}: {}".
  Result<void> write(std::span<const float> samples);
  // Completes the header, syncs and puts the file in place; returns the path. Error: "Failed to
  // finalize {}: {}".
  Result<std::filesystem::path> finish() &&;

 private:
  struct Output;
  explicit MixedAudioWriter(std::unique_ptr<Output> output);

  std::unique_ptr<Output> output_;
};

// Writes dir/audio/mixed.wav as the plain sum of the present channels; none when both are absent.
// Written, synced and named as concat_segments writes its file.
Result<std::optional<std::filesystem::path>> write_mixed_audio(const std::filesystem::path& dir,
                                                               std::optional<std::span<const float>> me,
                                                               std::optional<std::span<const float>> them);
// The same from the channel files (read as read_wav_samples reads them), a block at a time.
Result<std::optional<std::filesystem::path>> write_mixed_audio_from_files(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& me,
    const std::optional<std::filesystem::path>& them);
// The audio a stop keeps: each channel that has segments joined for dir/audio/<channel>.wav, then
// the mix of those files, all complete and synced under temporary names and none in place yet (see
// util::commit_together), in the order me, them, mixed. On an error every temporary is gone.
Result<std::vector<util::AtomicFile>> stage_kept_audio(const std::filesystem::path& dir,
                                                       std::span<const std::filesystem::path> me_segments,
                                                       std::span<const std::filesystem::path> them_segments);
// The same in the open recording folder `root`: audio/ is made (or opened) there, never through a
// link, and the segments are read through it.
Result<std::vector<util::AtomicFile>> stage_kept_audio(const FolderFd& root,
                                                       std::span<const std::filesystem::path> me_segments,
                                                       std::span<const std::filesystem::path> them_segments);
// The same put in place together once all are whole; an error leaves the earlier files as they were.
// Gives the paths made: me, them, mixed.
Result<std::vector<std::filesystem::path>> write_kept_audio(const std::filesystem::path& dir,
                                                            std::span<const std::filesystem::path> me_segments,
                                                            std::span<const std::filesystem::path> them_segments);
// The *.wav files now in the channel's spool directory, sorted by path; empty when unreadable. The
// spool's folders are opened through `root`, never through a link; the paths name them below
// root.path().
std::vector<std::filesystem::path> list_existing_segments(const FolderFd& root, transcript::Channel channel);
// The same in `dir` opened now.
std::vector<std::filesystem::path> list_existing_segments(const std::filesystem::path& dir,
                                                          transcript::Channel channel);
// A segment's name as the writer names it: six digits or more, then ".wav".
bool is_segment_name(std::string_view name);
// Deletes the spool of the folder `root` as one step for anything that looks later: the folder
// spool/ is renamed to a temporary name of this process (never a link: one there is left alone), and
// only then are the segments in it removed (files named as the writer names them, and segment
// temporaries whose writer is done), then its folders when they are empty. A file the service did
// not write goes back to spool/ with its folders. Succeeds when there is no spool.
tl::expected<void, std::error_code> delete_spool(const FolderFd& root);
// The same in `dir` opened now.
tl::expected<void, std::error_code> delete_spool(const std::filesystem::path& dir);
// The second half of delete_spool for the spool set aside as `aside` in `root` (also one that an
// ended process left).
tl::expected<void, std::error_code> finish_spool_deletion(const FolderFd& root, const std::string& aside);

}  // namespace voxmere::meeting::spool
