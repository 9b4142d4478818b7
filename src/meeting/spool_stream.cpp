// Reading and writing the recording's 16 kHz WAV files in steps, so that an hour of audio never sits
// in memory.
#include <algorithm>

#include <fmt/format.h>

#include "meeting/folder_fd.h"
#include "meeting/spool.h"

namespace voxmere::meeting::spool {
namespace fs = std::filesystem;

namespace {
// Samples per read of a 16-bit file.
constexpr std::size_t kReadBlock = 16384;

// Every error this file reports is an audio error.
TranscriptionError audio_error(std::string message) { return TranscriptionError::audio(message); }
}  // namespace

// total_ comes from the reader's length at opening; read() counts given_ up to it, so the stream
// ends after exactly that many values even when later reads fail.
WavSampleStream::WavSampleStream(orvane::wav::WavReader reader, Kind kind)
    : reader_(std::move(reader)), kind_(kind), total_(reader_.len()) {}

Result<WavSampleStream> WavSampleStream::open(const fs::path& path) {
  auto reader = orvane::wav::WavReader::open(path);
  if (!reader) return tl::make_unexpected(audio_error(fmt::format("Failed to open {}: {}", path.string(), reader.error())));
  const auto& spec = reader->spec();
  // A format not matched below, such as 24-bit integers or 64-bit floats, still opens and reads as
  // the right count of zeros.
  Kind kind = Kind::Zeros;
  if (spec.sample_format == orvane::wav::SampleFormat::Int) {
    if (spec.bits_per_sample == 16) kind = Kind::Int16;
    if (spec.bits_per_sample == 8) kind = Kind::Int8;
  } else if (spec.bits_per_sample == 32) {
    kind = Kind::Float32;
  }
  return WavSampleStream(std::move(*reader), kind);
}

std::size_t WavSampleStream::read(std::span<float> out) {
  // Clamped to what is left: with 5000 remaining and room for 20000, n is 5000; once everything is
  // given, read returns 0.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total_ - given_));
  std::size_t done = 0;
  switch (kind_) {
    case Kind::Int16:
      // raw_ is reused between calls and holds at most kReadBlock samples, so n = 40000 is read in
      // steps of 16384, 16384 and 7232.
      raw_.resize(std::min(n, kReadBlock));
      while (done < n) {
        const std::size_t want = std::min(n - done, raw_.size());
        auto got = reader_.read_i16(std::span(raw_).first(want));
        // A failed read counts as zero samples, which the short-read check below treats like the
        // end of the data.
        const std::size_t count = got ? *got : 0;
        for (std::size_t i = 0; i < count; ++i) out[done + i] = from_i16(raw_[i]);
        done += count;
        if (count < want) {
          kind_ = Kind::Zeros;  // a failed read: the rest of the file reads as 0.0
          break;
        }
      }
      break;
    case Kind::Float32: {
      // Float samples go straight into the caller's buffer, with no conversion.
      auto got = reader_.read_f32(out.first(n));
      done = got ? *got : 0;
      if (done < n) kind_ = Kind::Zeros;
      break;
    }
    case Kind::Int8:
      // 8-bit slots as read_wav_samples takes them: the centred byte, over 32768.
      for (; done < n; ++done) {
        auto value = reader_.next_int();
        if (!value) {
          kind_ = Kind::Zeros;
          break;
        }
        out[done] = from_i16(static_cast<std::int16_t>(*value));
      }
      break;
    case Kind::Zeros:
      break;
  }
  // Pads whatever decoding did not fill, so each call yields n values; given_ advances by n either
  // way.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  given_ += n;
  return n;
}

MixedAudioWriter::MixedAudioWriter(fs::path path, util::AtomicFile file, orvane::wav::WavWriter writer)
    : path_(std::move(path)), file_(std::move(file)), writer_(std::move(writer)) {}

Result<MixedAudioWriter> MixedAudioWriter::create(const fs::path& dir) {
  auto audio = FolderFd::open(dir, FolderFd::Make::IfMissing).and_then([](const FolderFd& root) {
    return root.sub("audio", FolderFd::Make::IfMissing);
  });
  if (!audio) return tl::make_unexpected(audio_error(fmt::format("Failed to create audio dir: {}", audio.error().text())));
  return create(*audio);
}

// The WAV writer works on the AtomicFile's descriptor, and finish() finalizes the header before
// committing the file.
Result<MixedAudioWriter> MixedAudioWriter::create(const FolderFd& audio) {
  const fs::path path = audio.path() / "mixed.wav";
  auto file = audio.replace("mixed.wav");
  if (!file) {
    return tl::make_unexpected(
        audio_error(fmt::format("Failed to create {}: {}", path.string(), util::os_error_text(file.error().error))));
  }
  // Mono, 16 kHz, 16-bit integer, so the floats given to write() are stored as 16-bit samples by
  // the writer.
  auto writer =
      orvane::wav::WavWriter::create_on(file->fd(), orvane::wav::WavSpec{1, kSampleRate, 16, orvane::wav::SampleFormat::Int});
  if (!writer) return tl::make_unexpected(audio_error(fmt::format("Failed to create {}: {}", path.string(), writer.error())));
  return MixedAudioWriter(path, std::move(*file), std::move(*writer));
}

Result<void> MixedAudioWriter::write(std::span<const float> samples) {
  // An empty span returns without calling the writer.
  if (samples.empty()) return {};
  if (auto ok = writer_.write_floats(samples.data(), samples.size()); !ok) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to write {}: {}", path_.string(), ok.error())));
  }
  return {};
}

Result<fs::path> MixedAudioWriter::finish() && {
  // Finalizing comes first so the header is complete before the file is committed; a finalize
  // failure skips the commit.
  if (auto ok = writer_.finalize(); !ok) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to finalize {}: {}", path_.string(), ok.error())));
  }
  if (auto committed = file_.commit(); !committed) {
    return tl::make_unexpected(audio_error(
        fmt::format("Failed to finalize {}: {}", path_.string(), util::os_error_text(committed.error()))));
  }
  return path_;
}

}  // namespace voxmere::meeting::spool
