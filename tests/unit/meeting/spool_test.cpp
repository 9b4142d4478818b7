// Spool segments (complete WAV files at every moment, also after kill -9), joining, mixing, listing
// and deleting.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meeting/spool/deletion.h"
#include "meeting/spool/mix.h"
#include "meeting/spool/output.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/writer.h"
#include "orvane/wav.h"
#include "support/process.h"

namespace {

using namespace voxmere::meeting;
using transcript::Channel;
namespace fs = std::filesystem;

// Returns the raw integer samples. When `spec` is given, it also receives the file's format.
// Reading stops at the first sample that fails to read.
std::vector<std::int16_t> read_i16(const fs::path& path, orvane::wav::WavSpec* spec = nullptr) {
  auto reader = orvane::wav::WavReader::open(path);
  EXPECT_TRUE(reader.has_value()) << path << ": " << (reader ? "" : reader.error());
  if (!reader) return {};
  if (spec) *spec = reader->spec();
  std::vector<std::int16_t> out;
  while (reader->remaining() > 0) {
    auto v = reader->next_int();
    EXPECT_TRUE(v.has_value());
    if (!v) break;
    out.push_back(static_cast<std::int16_t>(*v));
  }
  return out;
}

TEST(SpoolConversion, FloatToSixteenBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The cases show that `to_i16` scales by 32767 and truncates toward zero: 0.5 gives 16383.5,
  // kept as 16383, and 0.99999 gives 32766.67, kept as 32766. Values past ±1 and infinity clamp to
  // ±32767, and NaN gives 0.
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.0f, 32767},  {-1.0f, -32767}, {1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16383},
      {0.99999f, 32766}, {0.0f, 0},    {nan, 0},      {-0.5f, -16383}, {std::numeric_limits<float>::infinity(), 32767}};
  for (auto [in, out] : cases) EXPECT_EQ(spool::to_i16(in), out) << in;
  EXPECT_FLOAT_EQ(spool::from_i16(32767), 32767.0f / 32768.0f);
  // `from_i16` divides by 32768, so -32768 maps exactly to -1.0 and 32767 stays just below 1.0.
  EXPECT_FLOAT_EQ(spool::from_i16(-32768), -1.0f);
}

TEST(SpoolWriter, SegmentsOfSixtySeconds) {
  voxmere::testing::TempDir dir;
  {
    auto writer = spool::SpoolWriter::create(dir.path(), Channel::Me);
    ASSERT_TRUE(writer.has_value());
    // Exactly kSegmentSamples samples fill the first segment. The writer closes it at once, and
    // the next sample opens 000001.
    ASSERT_TRUE(writer->write(std::vector<float>(spool::kSegmentSamples, 0.25f)));
    // Full at once: closed already, and nothing is open.
    EXPECT_EQ(writer->samples_in_segment(), 0u);
    EXPECT_EQ(read_i16(spool::segment_path(dir.path(), Channel::Me, 0)).size(), spool::kSegmentSamples);
    ASSERT_TRUE(writer->write(std::vector<float>(1, 0.25f)));
    EXPECT_TRUE(fs::exists(dir.path() / "spool" / "me" / "000001.wav"));
  }
  {
    auto writer = spool::SpoolWriter::create(dir.path(), Channel::Them);
    ASSERT_TRUE(writer.has_value());
    // 2000000 samples split into two full segments of 960000 and a rest of 80000.
    ASSERT_TRUE(writer->write(std::vector<float>(2000000, -0.5f)));
    auto segments = std::move(*writer).finish();
    ASSERT_TRUE(segments.has_value());
    ASSERT_EQ(segments->size(), 3u);
    const std::vector<std::size_t> sizes = {960000, 960000, 80000};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*segments)[i], dir.path() / "spool" / "them" / fmt::format("{:06}.wav", i));
      orvane::wav::WavSpec spec;
      auto samples = read_i16((*segments)[i], &spec);
      EXPECT_EQ(samples.size(), sizes[i]);
      EXPECT_EQ(spec.channels, 1);
      EXPECT_EQ(spec.sample_rate, 16000u);
      EXPECT_EQ(spec.bits_per_sample, 16);
      EXPECT_EQ(spec.sample_format, orvane::wav::SampleFormat::Int);
      // -0.5 gives -16383.5, truncated to -16383.
      EXPECT_EQ(samples.front(), -16383);
      // Plain 44-byte PCM header and nothing else.
      EXPECT_EQ(fs::file_size((*segments)[i]), 44 + 2 * sizes[i]);
    }
  }
  {
    // With nothing written, `finish` reports no segments, yet the channel's spool folder exists
    // and is empty.
    auto writer = spool::SpoolWriter::create(dir.path() / "empty", Channel::Me);
    ASSERT_TRUE(writer.has_value());
    auto segments = std::move(*writer).finish();
    ASSERT_TRUE(segments.has_value());
    EXPECT_TRUE(segments->empty());
    EXPECT_TRUE(fs::is_directory(dir.path() / "empty" / "spool" / "me"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "empty" / "spool" / "me"));
  }
}

TEST(SpoolWriter, SegmentIsCompleteAfterEveryAppend) {
  voxmere::testing::TempDir dir;
  auto writer = spool::SpoolWriter::create(dir.path(), Channel::Me);
  ASSERT_TRUE(writer.has_value());
  std::size_t total = 0;
  // Writes of uneven sizes (1, 479, 16000 and 3 samples), so the header must be brought up to date
  // after every append, not only at whole seconds.
  for (std::size_t n : {1u, 479u, 16000u, 3u}) {
    std::vector<float> block(n);
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((total + i) % 100) / 100.0f;
    ASSERT_TRUE(writer->write(block));
    total += n;
    // Read by another reader while the writer still holds the segment open.
    auto samples = read_i16(spool::segment_path(dir.path(), Channel::Me, 0));
    ASSERT_EQ(samples.size(), total);
    EXPECT_EQ(samples.back(), spool::to_i16(static_cast<float>((total - 1) % 100) / 100.0f));
    auto listed = spool::list_existing_segments(dir.path(), Channel::Me);
    // While the writer is still working, the listing shows just one segment.
    EXPECT_EQ(listed.size(), 1u);
  }
}

TEST(SpoolWriter, CreateFailsWhereNoDirectoryCanBe) {
  voxmere::testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The recording path is a regular file, so no spool folder can be made under it.
  auto writer = spool::SpoolWriter::create(dir.path() / "file", Channel::Me);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().code, "audioError");
  EXPECT_EQ(writer.error().message.rfind("Failed to create spool dir: ", 0), 0u);
}

// A process killed in the middle of writing leaves segments that read as what it wrote.
TEST(SpoolWriter, SegmentsSurviveKillNine) {
  voxmere::testing::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, stdout goes to the pipe before exec, so the helper's "ready" line reaches the
  // parent. Exit code 127 marks an exec that failed.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(MEETING_SPOOL_WRITER, MEETING_SPOOL_WRITER, dir.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[6] = {};
  // Timing starts only after the helper writes its 6-byte "ready" line.
  ASSERT_EQ(::read(out[0], buffer, 6), 6);
  ::close(out[0]);
  EXPECT_EQ(std::string(buffer, 6), "ready\n");
  // Let it write past the first segment boundary (960000 samples).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until segment 1 exists. The 60-second deadline only keeps the test from hanging.
  while (!fs::exists(spool::segment_path(dir.path(), Channel::Me, 1)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The extra 100 ms lets the helper write some way into the second segment before the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The helper must have died from the signal, not exited on its own.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto segments = spool::list_existing_segments(dir.path(), Channel::Me);
  ASSERT_GE(segments.size(), 2u);
  auto samples = spool::concat_segments_to_samples(segments);
  ASSERT_TRUE(samples.has_value()) << samples.error().message;
  ASSERT_GT(samples->size(), spool::kSegmentSamples);
  // Every segment but the last must be full.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) EXPECT_EQ(read_i16(segments[i]).size(), spool::kSegmentSamples);
  for (std::size_t k = 0; k < samples->size(); ++k) {
    // Each sample must match the helper's ramp pattern. Scaling the float back by 32768 recovers
    // the stored integer, which is compared with `to_i16` of the expected value.
    const float written = static_cast<float>(static_cast<int>(k % 2001) - 1000) / 1000.0f;
    ASSERT_EQ(spool::to_i16(written), static_cast<std::int16_t>(std::lround((*samples)[k] * 32768.0f))) << k;
  }
}

TEST(SpoolJoin, ConcatenatesSegmentsUnchanged) {
  voxmere::testing::TempDir dir;
  auto writer = spool::SpoolWriter::create(dir.path(), Channel::Me);
  ASSERT_TRUE(writer.has_value());
  // Five samples past one segment, so the join has to cross a segment boundary.
  std::vector<float> input(spool::kSegmentSamples + 5);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.01f);
  ASSERT_TRUE(writer->write(input));
  auto segments = std::move(*writer).finish();
  ASSERT_TRUE(segments.has_value());

  const fs::path out = spool::final_audio_path(dir.path(), Channel::Me);
  EXPECT_EQ(out, dir.path() / "audio" / "me.wav");
  ASSERT_TRUE(spool::concat_segments(*segments, out));
  auto joined = read_i16(out);
  ASSERT_EQ(joined.size(), input.size());
  // Only every 997th sample is checked, which is enough to cover both segments.
  for (std::size_t i = 0; i < input.size(); i += 997) EXPECT_EQ(joined[i], spool::to_i16(input[i]));

  auto samples = spool::concat_segments_to_samples(*segments);
  ASSERT_TRUE(samples.has_value());
  ASSERT_EQ(samples->size(), input.size());
  // Reading back as floats gives the 16-bit round trip of the input, not the input itself.
  EXPECT_FLOAT_EQ((*samples)[100], spool::from_i16(spool::to_i16(input[100])));

  // No segments: an empty but valid file.
  const fs::path empty = dir.path() / "audio" / "nested" / "none.wav";
  // With no segments, the join still writes a valid empty file and creates the missing nested
  // folders.
  ASSERT_TRUE(spool::concat_segments({}, empty));
  EXPECT_TRUE(read_i16(empty).empty());

  // A missing segment fails with its path.
  const std::vector<fs::path> missing = {dir.path() / "nope.wav"};
  auto failed = spool::concat_segments(missing, dir.path() / "x.wav");
  ASSERT_FALSE(failed.has_value());
  // The error names the segment that failed to open.
  EXPECT_EQ(failed.error().message.rfind("Failed to open spool segment " + missing[0].string() + ": ", 0), 0u);
  auto failed_samples = spool::concat_segments_to_samples(missing);
  ASSERT_FALSE(failed_samples.has_value());
  EXPECT_EQ(failed_samples.error().code, "audioError");
}

TEST(SpoolRead, WavSamplesOfEveryFormat) {
  voxmere::testing::TempDir dir;
  auto write = [&](const std::string& name, orvane::wav::WavSpec spec, const std::vector<float>& values) {
    auto w = orvane::wav::WavWriter::create(dir.path() / name, spec);
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(w->write_floats(values.data(), values.size()));
    EXPECT_TRUE(w->finalize());
  };
  write("int16.wav", {1, 16000, 16, orvane::wav::SampleFormat::Int}, {1.0f, -1.0f, 0.5f});
  auto ints = spool::read_wav_samples(dir.path() / "int16.wav");
  ASSERT_TRUE(ints.has_value());
  // The writer stores 1.0 as 32767, and reading divides by 32768, so the values come back just
  // under the ones written.
  EXPECT_EQ(*ints, (std::vector<float>{32767.0f / 32768.0f, -32767.0f / 32768.0f, 16383.0f / 32768.0f}));

  // Stereo at 44.1 kHz float: interleaved and unchecked.
  write("float.wav", {2, 44100, 32, orvane::wav::SampleFormat::Float}, {0.25f, -2.0f, 0.125f, 0.5f});
  auto floats = spool::read_wav_samples(dir.path() / "float.wav");
  ASSERT_TRUE(floats.has_value());
  // Float data comes back as stored: out-of-range values such as -2.0 are kept, and stereo stays
  // interleaved.
  EXPECT_EQ(*floats, (std::vector<float>{0.25f, -2.0f, 0.125f, 0.5f}));

  // 24-bit PCM: as many samples as announced, all 0.0.
  {
    std::ofstream f(dir.path() / "int24.wav", std::ios::binary);
    auto le32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto le16 = [&](std::uint16_t v) { f.put(static_cast<char>(v & 0xFF)); f.put(static_cast<char>(v >> 8)); };
    f.write("RIFF", 4); le32(36 + 12); f.write("WAVE", 4);
    // The 12 data bytes at 3 bytes per sample announce 4 samples.
    f.write("fmt ", 4); le32(16); le16(1); le16(1); le32(16000); le32(48000); le16(3); le16(24);
    f.write("data", 4); le32(12);
    for (int i = 0; i < 12; ++i) f.put(static_cast<char>(0x40));
  }
  auto deep = spool::read_wav_samples(dir.path() / "int24.wav");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, std::vector<float>(4, 0.0f));

  // A truncated file yields what it holds: the announced length never invents samples.
  write("short.wav", {1, 16000, 16, orvane::wav::SampleFormat::Int}, std::vector<float>(10, 0.5f));
  // 44 + 12 + 1 bytes leave 6 whole samples and one stray byte.
  fs::resize_file(dir.path() / "short.wav", 44 + 2 * 6 + 1);
  auto truncated = spool::read_wav_samples(dir.path() / "short.wav");
  ASSERT_TRUE(truncated.has_value());
  ASSERT_EQ(truncated->size(), 6u);
  // The last whole sample is 0.5 written as 16383.
  EXPECT_FLOAT_EQ((*truncated)[5], 16383.0f / 32768.0f);

  auto missing = spool::read_wav_samples(dir.path() / "none.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind("Failed to open " + (dir.path() / "none.wav").string() + ": ", 0), 0u);
}

TEST(SpoolMix, PlainSumClampedOverTheLongerChannel) {
  voxmere::testing::TempDir dir;
  const std::vector<float> three = {0.6f, 0.6f, 0.6f}, one = {0.6f};
  struct Case {
    std::optional<std::span<const float>> me, them;
    std::vector<std::int16_t> stored;
  };
  // The mix sums both channels, so 0.6 + 0.6 = 1.2 clamps to 32767, while 0.6 alone gives 19660
  // (0.6 × 32767 = 19660.2, truncated). The result is as long as the longer channel, an absent
  // channel counts as silence, and two empty spans still give an empty file.
  const std::vector<Case> cases = {
      {std::span<const float>(three), std::span<const float>(one), {32767, 19660, 19660}},
      {std::span<const float>(one), std::span<const float>(three), {32767, 19660, 19660}},
      {std::nullopt, std::span<const float>(three), {19660, 19660, 19660}},
      {std::span<const float>(one), std::nullopt, {19660}},
      {std::span<const float>(), std::span<const float>(), {}},
  };
  for (const auto& c : cases) {
    auto path = spool::write_mixed_audio(dir.path(), c.me, c.them);
    ASSERT_TRUE(path.has_value());
    ASSERT_TRUE(path->has_value());
    EXPECT_EQ(**path, dir.path() / "audio" / "mixed.wav");
    EXPECT_EQ(read_i16(**path), c.stored);
  }
  voxmere::testing::TempDir other;
  // With both channels absent, the result is an empty optional, and no audio folder is made.
  auto nothing = spool::write_mixed_audio(other.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(fs::exists(other.path() / "audio"));
}

TEST(SpoolFiles, ListingAndDeleting) {
  voxmere::testing::TempDir dir;
  EXPECT_TRUE(spool::list_existing_segments(dir.path(), Channel::Me).empty());
  // Deleting a spool that does not exist succeeds.
  EXPECT_TRUE(spool::delete_spool(dir.path()).has_value());

  const fs::path me = dir.path() / "spool" / "me";
  fs::create_directories(me);
  // 4194305 is past the largest process id Linux gives: that writer is gone.
  for (const char* name : {"000010.wav", "000009.wav", "x.WAV", "notes.txt", "000000.wav.tmp", "000001.wav",
                           "000011.wav.tmp-4194305-0"}) {
    std::ofstream(me / name) << "x";
  }
  fs::create_directory(me / "000002.wav.d");
  // Only six-digit `.wav` names that are regular files count as segments, sorted by number: 1, 9
  // and then 10. The uppercase `x.WAV`, the text file, the temporaries and the folder named
  // `000002.wav.d` are all left out.
  const std::vector<fs::path> expected = {me / "000001.wav", me / "000009.wav", me / "000010.wav"};
  EXPECT_EQ(spool::list_existing_segments(dir.path(), Channel::Me), expected);
  EXPECT_TRUE(spool::list_existing_segments(dir.path(), Channel::Them).empty());

  // Only the segments and the temporaries of a writer that is gone go; what else is there (a
  // temporary-looking name without its writer's id too) is not the spool's, and its folders stay
  // with it, in their place.
  ASSERT_TRUE(spool::delete_spool(dir.path()).has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(me)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Of the temporaries, only the one carrying a writer id is removed. `000000.wav.tmp`, the folder
  // and the foreign files stay.
  EXPECT_EQ(left, (std::vector<std::string>{"000000.wav.tmp", "000002.wav.d", "notes.txt", "x.WAV"}));
  for (const std::string& name : left) fs::remove(me / name);
  // With nothing foreign left, the spool folder itself goes, but the recording folder stays.
  ASSERT_TRUE(spool::delete_spool(dir.path()).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "spool"));
  EXPECT_TRUE(fs::exists(dir.path()));
}

}  // namespace
