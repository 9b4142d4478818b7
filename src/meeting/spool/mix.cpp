// The mixed file of a recording: the plain sum of its channels, written through the one 16-bit
// writer, from samples in memory, from the channel files, or as they arrive.
#include "meeting/spool/mix.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "meeting/folder/folder_fd.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/spool_wav.h"
#include "meeting/spool/writer.h"

namespace voxmere::meeting::spool {
namespace fs = std::filesystem;

namespace {

fs::path mixed_path(const fs::path& dir) { return dir / "audio" / "mixed.wav"; }

// The plain sum of the two sources for dir/audio/mixed.wav, block by block, sealed under its
// temporary name. `fill_a` and `fill_b` put the next samples of each source into their block (0.0
// past its end).
template <typename FillA, typename FillB>
Result<util::AtomicFile> stage_mix(Result<Pcm16Output> out, std::size_t length, FillA&& fill_a, FillB&& fill_b) {
  // A failed creation is passed straight through, so callers can hand over the result of
  // Pcm16Output::create unchecked.
  if (!out) return tl::make_unexpected(std::move(out.error()));
  // The block is at most kBlockSamples and at least 1, so the buffers are never empty. A length of
  // 0 gives a block of 1, the loop never runs, and only the header is sealed.
  const std::size_t block = std::min(kBlockSamples, std::max<std::size_t>(length, 1));
  std::vector<float> a(block), b(block);
  std::vector<unsigned char> bytes(2 * block);
  for (std::size_t pos = 0; pos < length; pos += block) {
    const std::size_t n = std::min(block, length - pos);
    fill_a(std::span<float>(a.data(), n));
    fill_b(std::span<float>(b.data(), n));
    // The two samples are summed before conversion, so to_i16 gets the sum; put16 then stores its
    // 16-bit pattern as two bytes.
    for (std::size_t i = 0; i < n; ++i) put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(to_i16(a[i] + b[i])));
    if (auto ok = out->append(bytes.data(), 2 * n); !ok) return tl::make_unexpected(std::move(ok.error()));
  }
  // Sealing fixes the header and hands back the file still under its temporary name; only
  // commit_staged puts it in place.
  return std::move(*out).seal();
}

// The same put in place.
template <typename FillA, typename FillB>
Result<std::optional<fs::path>> write_mix(const fs::path& dir, std::size_t length, FillA&& fill_a, FillB&& fill_b) {
  auto staged = stage_mix(Pcm16Output::create(mixed_path(dir)), length, std::forward<FillA>(fill_a),
                          std::forward<FillB>(fill_b));
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  auto path = commit_staged(std::move(*staged));
  if (!path) return tl::make_unexpected(std::move(path.error()));
  return std::optional<fs::path>(*path);
}

}  // namespace

Result<std::optional<fs::path>> write_mixed_audio(const fs::path& dir, std::optional<std::span<const float>> me,
                                                  std::optional<std::span<const float>> them) {
  // With neither channel given, no file is made and no path is returned; a single channel is mixed
  // with silence.
  if (!me && !them) return std::optional<fs::path>{};
  const std::span<const float> a = me.value_or(std::span<const float>{});
  const std::span<const float> b = them.value_or(std::span<const float>{});
  std::size_t at_a = 0, at_b = 0;
  // Each filler moves a cursor the caller owns, so every block carries on where the last one
  // stopped. Past the source's end it gives 0.0.
  auto from = [](std::span<const float> source, std::size_t& at) {
    return [source, &at](std::span<float> out) {
      for (float& v : out) {
        v = at < source.size() ? source[at] : 0.0f;
        ++at;
      }
    };
  };
  // The mix runs as long as the longer channel. For example, 1000 and 600 samples give 1000, and
  // the last 400 are the first channel alone.
  return write_mix(dir, std::max(a.size(), b.size()), from(a, at_a), from(b, at_b));
}

namespace {

Result<std::optional<util::AtomicFile>> stage_mix_from_files_into(const std::function<Result<Pcm16Output>()>& create,
                                                                  const std::optional<fs::path>& me,
                                                                  const std::optional<fs::path>& them,
                                                                  const FolderFd* root) {
  // Neither file is given: nothing is staged, and the caller gets an empty optional rather than an
  // error.
  if (!me && !them) return std::optional<util::AtomicFile>{};
  std::optional<WavSampleStream> a, b;
  if (me) {
    auto opened = WavSampleStream::open(*me, root);
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    a = std::move(*opened);
  }
  if (them) {
    auto opened = WavSampleStream::open(*them, root);
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    b = std::move(*opened);
  }
  // The length comes from the totals of the streams that were opened; a missing stream counts as
  // 0.
  const auto length = static_cast<std::size_t>(std::max(a ? a->total() : 0, b ? b->total() : 0));
  auto from = [](std::optional<WavSampleStream>& source) {
    return [&source](std::span<float> out) {
      // Whatever read does not fill, whether at a stream's end or for an absent stream, is set to
      // 0.0, so each block stays full length.
      const std::size_t n = source ? source->read(out) : 0;
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
    };
  };
  // The output is created only after both streams have opened, so a channel that fails to open
  // leaves no temporary behind.
  auto staged = stage_mix(create(), length, from(a), from(b));
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  return std::optional<util::AtomicFile>(std::move(*staged));
}

}  // namespace

Result<std::optional<util::AtomicFile>> stage_mix_from_files(const fs::path& dir, const std::optional<fs::path>& me,
                                                             const std::optional<fs::path>& them) {
  // Goes through Pcm16Output::create(path), which makes dir/audio when it is missing; the channel
  // files are read by path.
  return stage_mix_from_files_into([&] { return Pcm16Output::create(mixed_path(dir)); }, me, them, nullptr);
}

Result<std::optional<util::AtomicFile>> stage_mix_from_files(const FolderFd& audio, const std::optional<fs::path>& me,
                                                             const std::optional<fs::path>& them,
                                                             const FolderFd* root) {
  // Stages mixed.wav in the open `audio` folder and reads the channel files through `root`.
  return stage_mix_from_files_into([&] { return Pcm16Output::create(audio, "mixed.wav"); }, me, them, root);
}

Result<std::optional<fs::path>> write_mixed_audio_from_files(const fs::path& dir,
                                                             const std::optional<fs::path>& me,
                                                             const std::optional<fs::path>& them) {
  auto staged = stage_mix_from_files(dir, me, them);
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  // Nothing was staged because neither channel was given, so there is nothing to commit.
  if (!*staged) return std::optional<fs::path>{};
  auto path = commit_staged(std::move(**staged));
  if (!path) return tl::make_unexpected(std::move(path.error()));
  return std::optional<fs::path>(*path);
}


// The writer of an import's mix: the bytes write_mixed_audio(dir, samples, none) writes, through the
// same writer, without holding the samples.
struct MixedAudioWriter::Output {
  Pcm16Output file;
  // A conversion buffer kept across write calls; it never grows past two bytes per block sample.
  std::vector<unsigned char> bytes;
};

MixedAudioWriter::MixedAudioWriter(std::unique_ptr<Output> output) : output_(std::move(output)) {}
MixedAudioWriter::MixedAudioWriter(MixedAudioWriter&&) noexcept = default;
MixedAudioWriter& MixedAudioWriter::operator=(MixedAudioWriter&&) noexcept = default;
MixedAudioWriter::~MixedAudioWriter() = default;

Result<MixedAudioWriter> MixedAudioWriter::create(const fs::path& dir) {
  auto file = Pcm16Output::create(mixed_path(dir));
  if (!file) return tl::make_unexpected(std::move(file.error()));
  return MixedAudioWriter(std::make_unique<Output>(Output{std::move(*file), {}}));
}

Result<MixedAudioWriter> MixedAudioWriter::create(const FolderFd& audio) {
  auto file = Pcm16Output::create(audio, "mixed.wav");
  if (!file) return tl::make_unexpected(std::move(file.error()));
  return MixedAudioWriter(std::make_unique<Output>(Output{std::move(*file), {}}));
}

Result<void> MixedAudioWriter::write(std::span<const float> samples) {
  std::vector<unsigned char>& bytes = output_->bytes;
  // Conversion runs in blocks of kBlockSamples. For example, 2.5 blocks of samples take three
  // appends, the last one half size.
  for (std::size_t pos = 0; pos < samples.size(); pos += kBlockSamples) {
    const std::size_t n = std::min(kBlockSamples, samples.size() - pos);
    bytes.resize(2 * n);
    // One channel is converted alone, which gives the same values write_mixed_audio gives with
    // `them` absent, since there the other source adds 0.0.
    for (std::size_t i = 0; i < n; ++i) put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(to_i16(samples[pos + i])));
    // The first failing block ends the call; blocks appended before it stay in the temporary file.
    if (auto ok = output_->file.append(bytes.data(), bytes.size()); !ok) return ok;
  }
  return {};
}

// Consumes the writer: Pcm16Output::finish seals the file and commits it under its final name.
Result<fs::path> MixedAudioWriter::finish() && {
  if (auto ok = output_->file.finish(); !ok) return tl::make_unexpected(std::move(ok.error()));
  return output_->file.path();
}

}  // namespace voxmere::meeting::spool
