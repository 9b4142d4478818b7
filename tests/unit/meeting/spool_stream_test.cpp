// Reading and writing the 16 kHz WAV files in steps: the same samples and bytes as the whole-file
// reader and the mixed-file writer, whatever the step.
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/spool/mix.h"
#include "meeting/spool/reader.h"
#include "orvane/wav.h"
#include "support/process.h"

namespace {

using namespace voxmere::meeting;
namespace fs = std::filesystem;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes, so two files can be compared byte for byte.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_wav(const fs::path& path, orvane::wav::WavSpec spec, const std::vector<float>& values) {
  auto w = orvane::wav::WavWriter::create(path, spec);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write_floats(values.data(), values.size()));
  ASSERT_TRUE(w->finalize());
}

// A PCM file with a hand-made header: `bits` per sample, `data` as the data chunk's bytes, `declared`
// as its size field.
void write_raw_pcm(const fs::path& path, std::uint16_t bits, const std::string& data, std::uint32_t declared) {
  std::ofstream f(path, std::ios::binary);
  auto le32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF)); };
  auto le16 = [&](std::uint16_t v) { f.put(static_cast<char>(v & 0xFF)); f.put(static_cast<char>(v >> 8)); };
  const std::uint16_t width = bits / 8;
  f.write("RIFF", 4); le32(36 + declared); f.write("WAVE", 4);
  f.write("fmt ", 4); le32(16); le16(1); le16(1); le32(16000); le32(16000u * width); le16(width); le16(bits);
  f.write("data", 4); le32(declared);
  f << data;
}

// Reads in chunks of `step` until a read comes back short. When the last chunk happens to be full,
// one more read returns 0 and ends the loop.
std::vector<float> streamed(const fs::path& path, std::size_t step) {
  auto stream = spool::WavSampleStream::open(path);
  EXPECT_TRUE(stream.has_value()) << path;
  if (!stream) return {};
  std::vector<float> out, buffer(step);
  for (;;) {
    const std::size_t n = stream->read(buffer);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < step) break;
  }
  EXPECT_EQ(out.size(), stream->total()) << path;
  // Once everything is read, a further read must give nothing rather than repeat or invent
  // samples.
  EXPECT_EQ(stream->read(buffer), 0u) << path;
  return out;
}

TEST(SpoolStream, ReadsWhatTheWholeFileReaderReadsInAnyStep) {
  voxmere::testing::TempDir dir;
  std::vector<float> ramp(40000);
  // A ramp from -1.0 to 1.0 in steps of 0.001 that repeats every 2001 samples, so neighbouring
  // samples differ.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 1000.0f;
  write_wav(dir / "long16.wav", {1, 16000, 16, orvane::wav::SampleFormat::Int}, ramp);
  write_wav(dir / "float.wav", {2, 44100, 32, orvane::wav::SampleFormat::Float}, {0.25f, -2.0f, 0.125f, 0.5f});
  write_wav(dir / "empty.wav", {1, 16000, 16, orvane::wav::SampleFormat::Int}, {});
  // Deeper than 16 bits: every slot 0.0; 8 bits: the centred byte over 32768.
  write_raw_pcm(dir / "int24.wav", 24, std::string(12, '\x40'), 12);
  // 8-bit PCM is unsigned and centred on 128, so these bytes stand for -128, 0, 127 and -112, each
  // divided by 32768.
  write_raw_pcm(dir / "int8.wav", 8, std::string("\x00\x80\xff\x10", 4), 4);
  // Declared longer than it is, and a torn last sample: only what the file holds.
  write_wav(dir / "short.wav", {1, 16000, 16, orvane::wav::SampleFormat::Int}, std::vector<float>(10, 0.5f));
  // 44 + 12 + 1 bytes keep the header, 6 whole samples and one stray byte.
  fs::resize_file(dir / "short.wav", 44 + 2 * 6 + 1);

  for (const char* name : {"long16.wav", "float.wav", "empty.wav", "int24.wav", "int8.wav", "short.wav"}) {
    auto whole = spool::read_wav_samples(dir / name);
    ASSERT_TRUE(whole.has_value()) << name;
    // A step of 100000 is larger than any of these files, so the whole file arrives in one short
    // read.
    for (std::size_t step : {1u, 7u, 16000u, 100000u}) {
      EXPECT_EQ(streamed(dir / name, step), *whole) << name << " in steps of " << step;
    }
  }
  // A step of 3 over 4 samples reads 3 and then 1, which shows that the 8-bit values do not depend
  // on where a step ends.
  EXPECT_EQ(streamed(dir / "int8.wav", 3), (std::vector<float>{-128 / 32768.0f, 0.0f, 127 / 32768.0f, -112 / 32768.0f}));

  auto missing = spool::WavSampleStream::open(dir / "none.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "audioError");
  // `rfind` from position 0 returning 0 means the message starts with that prefix.
  EXPECT_EQ(missing.error().message.rfind("Failed to open " + (dir / "none.wav").string() + ": ", 0), 0u);
}

TEST(SpoolStream, MixedFileWrittenInPiecesIsTheWholeWrite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Out-of-range values, NaN and -0.0 are included, so that converting in pieces must clamp and
  // map them exactly as the whole write does.
  std::vector<float> samples = {0.5f, -1.5f, 1.5f, nan, -0.0f, 0.99999f, -1.0f, 1.0f};
  for (int i = 0; i < 50000; ++i) samples.push_back(static_cast<float>(i % 977) / 500.0f - 0.97f);
  // A piece of 1000000 is larger than the input, so the whole input goes in a single write.
  for (std::size_t piece : {1u, 4096u, 16384u, 1000000u}) {
    voxmere::testing::TempDir whole, pieces;
    // The reference is the whole write with `me` only and no `them` channel.
    ASSERT_TRUE(spool::write_mixed_audio(whole.path(), std::span<const float>(samples), std::nullopt));
    auto writer = spool::MixedAudioWriter::create(pieces.path());
    ASSERT_TRUE(writer.has_value());
    for (std::size_t at = 0; at < samples.size(); at += piece) {
      // The last piece is cut short to whatever is left of the input.
      ASSERT_TRUE(writer->write(std::span<const float>(samples).subspan(at, std::min(piece, samples.size() - at))));
    }
    auto path = std::move(*writer).finish();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, pieces / "audio" / "mixed.wav");
    EXPECT_EQ(bytes_of(*path), bytes_of(whole / "audio" / "mixed.wav")) << "pieces of " << piece;
  }
  // Nothing written: a valid empty file, as the whole write of no samples gives.
  voxmere::testing::TempDir whole, none;
  ASSERT_TRUE(spool::write_mixed_audio(whole.path(), std::span<const float>(), std::nullopt));
  auto writer = spool::MixedAudioWriter::create(none.path());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(std::move(*writer).finish());
  EXPECT_EQ(bytes_of(none / "audio" / "mixed.wav"), bytes_of(whole / "audio" / "mixed.wav"));

  // Where no folder can be made.
  voxmere::testing::TempDir blocked;
  // A regular file named `audio` stands where the writer needs its folder, so creating the writer
  // must fail.
  std::ofstream(blocked / "audio") << "a file";
  auto refused = spool::MixedAudioWriter::create(blocked.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("Failed to create audio dir: ", 0), 0u) << refused.error().message;
}

}  // namespace
