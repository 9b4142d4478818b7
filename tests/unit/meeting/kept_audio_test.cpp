// The kept audio files of a stop and of a salvage stay byte for byte what they have always been, on a
// small spool with every kind of segment the joiner may meet: full-range samples, a one-sample
// segment, a segment cut short by a crash (odd trailing byte included), one whose header leaves the
// length open, one with an extra chunk before its data, stereo and 8-bit segments, and channel sums
// that clamp. The digests were taken from the sample-by-sample joiner and mixer these replace.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/spool/mix.h"
#include "meeting/spool/output.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/recovery.h"
#include "meeting/spool/writer.h"
#include "models/models.h"
#include "support/process.h"
#include "support/tmpfs.h"

namespace {

using namespace voxmere::meeting;
using transcript::Channel;
namespace fs = std::filesystem;

struct SegmentSpec {
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::uint32_t declared_bytes = 0;  // the data chunk's size field
  bool list_chunk = false;           // a LIST chunk before the data
};

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void write_segment(const fs::path& path, const SegmentSpec& spec, const std::string& data) {
  std::string bytes = "RIFF";
  le32(bytes, 36 + spec.declared_bytes + (spec.list_chunk ? 12 : 0));
  bytes += "WAVEfmt ";
  le32(bytes, 16);
  le16(bytes, 1);
  le16(bytes, spec.channels);
  le32(bytes, 16000);
  le32(bytes, 16000u * spec.channels * (spec.bits / 8));
  le16(bytes, static_cast<std::uint16_t>(spec.channels * (spec.bits / 8)));
  le16(bytes, spec.bits);
  if (spec.list_chunk) {
    bytes += "LIST";
    le32(bytes, 4);
    bytes += "INFO";
  }
  bytes += "data";
  le32(bytes, spec.declared_bytes);
  bytes += data;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic 16-bit samples over the whole range, extremes included.
std::string samples16(std::size_t n, std::uint32_t seed, int scale_shift = 0) {
  std::string out;
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    std::int16_t v = static_cast<std::int16_t>(x >> 16);
    if (i % 97 == 0) v = 32767;
    if (i % 89 == 0) v = -32768;
    v = static_cast<std::int16_t>(v >> scale_shift);
    le16(out, static_cast<std::uint16_t>(v));
  }
  return out;
}

// Both channels' spool as a crashed or finished recording may leave it.
void make_fixture_spool(const fs::path& dir) {
  const fs::path me = spool::spool_dir(dir, Channel::Me);
  const fs::path them = spool::spool_dir(dir, Channel::Them);
  write_segment(me / "000000.wav", {1, 16, 2 * 3000}, samples16(3000, 1));
  write_segment(me / "000001.wav", {1, 16, 2}, samples16(1, 2));
  // Declares 2000 samples, holds 1500 and half of one more.
  write_segment(me / "000002.wav", {1, 16, 2 * 2000}, samples16(1500, 3) + std::string(1, '\x7f'));
  // Length left open by a streaming writer: to the end of the file.
  write_segment(me / "000003.wav", {1, 16, 0}, samples16(700, 4));
  write_segment(me / "000004.wav", {1, 16, 2 * 900, true}, samples16(900, 5, 1));
  // "them": longer than "me", loud where "me" is loud so the sum clamps, then stereo and 8-bit parts.
  write_segment(them / "000000.wav", {1, 16, 2 * 5000}, samples16(5000, 1));
  write_segment(them / "000001.wav", {2, 16, 2 * 2 * 1000}, samples16(2000, 6));
  std::string eight;
  for (int i = 0; i < 301; ++i) eight.push_back(static_cast<char>((i * 37) & 0xFF));
  write_segment(them / "000002.wav", {1, 8, 301}, eight);
  write_segment(them / "000003.wav", {1, 16, 2 * 4000}, samples16(4000, 7, 2));
}

std::string digest(const fs::path& path) {
  auto sum = voxmere::models::compute_sha256(path);
  EXPECT_TRUE(sum.has_value()) << path;
  return sum.value_or("");
}

std::string digest(const std::vector<float>& samples, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  return digest(scratch);
}

// What the sample-by-sample code wrote for this fixture (me.wav, them.wav, mixed.wav).
const char* const kMeDigest = "d7bb8bda4cd86fcda85e0231205e7f49a5f1aac8403b0930d26a3239a530c78f";
const char* const kThemDigest = "d82f3f38d468afc40a3c2df5b789367361ef19a4f43ead10a6589bc8d67af43d";
const char* const kMixedDigest = "6a383f7b30a02acfdd1394a4ce44e3d4e2eb60e502a1fcf66f7eaaa7c72b9758";
const char* const kMeOnlyMixedDigest = "4d3a88cf17e0f000ca8a5bdf9757ef6db5192e7f0e93d6b89e1484f069fa2893";
// The float samples of the "me" spool, and a mix made from float channels.
const char* const kMeSamplesDigest = "adeeb27f4ec8ed0ad4771bb9ecefb6a2785ac1a26099593c7edf093b82fecd2e";
const char* const kFloatMixDigest = "acd63a9f84667ee7d63650ba65cece7528f1b4ee0fc4f1edbfb2e68dbb07ce1b";

TEST(KeptAudioBytes, StopAndSalvageWriteTodaysBytes) {
  voxmere::testing::TempDir dir;
  make_fixture_spool(dir.path());
  const auto me_segments = spool::list_existing_segments(dir.path(), Channel::Me);
  const auto them_segments = spool::list_existing_segments(dir.path(), Channel::Them);
  ASSERT_EQ(me_segments.size(), 5u);
  ASSERT_EQ(them_segments.size(), 4u);

  // The stop's way.
  auto kept = spool::write_kept_audio(dir.path(), me_segments, them_segments);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(*kept, (std::vector<fs::path>{dir / "audio/me.wav", dir / "audio/them.wav", dir / "audio/mixed.wav"}));
  EXPECT_EQ(digest(dir / "audio/me.wav"), kMeDigest);
  EXPECT_EQ(digest(dir / "audio/them.wav"), kThemDigest);
  EXPECT_EQ(digest(dir / "audio/mixed.wav"), kMixedDigest);

  // The pieces on their own: joined files read back whole and mixed from memory.
  fs::remove_all(dir / "audio");
  {
    const fs::path me_out = spool::final_audio_path(dir.path(), Channel::Me);
    const fs::path them_out = spool::final_audio_path(dir.path(), Channel::Them);
    ASSERT_TRUE(spool::concat_segments(me_segments, me_out));
    ASSERT_TRUE(spool::concat_segments(them_segments, them_out));
    auto a = spool::read_wav_samples(me_out);
    auto b = spool::read_wav_samples(them_out);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(spool::write_mixed_audio(dir.path(), std::span<const float>(*a), std::span<const float>(*b)));
  }
  EXPECT_EQ(digest(dir / "audio/me.wav"), kMeDigest);
  EXPECT_EQ(digest(dir / "audio/them.wav"), kThemDigest);
  EXPECT_EQ(digest(dir / "audio/mixed.wav"), kMixedDigest);

  // The salvage's way, from the segments on disk.
  fs::remove_all(dir / "audio");
  recovery::handle_finalize_error(dir.path(), true);
  EXPECT_EQ(digest(dir / "audio/me.wav"), kMeDigest);
  EXPECT_EQ(digest(dir / "audio/them.wav"), kThemDigest);
  EXPECT_EQ(digest(dir / "audio/mixed.wav"), kMixedDigest);

  // One channel only.
  fs::remove_all(dir / "audio");
  fs::remove_all(dir / "spool");
  make_fixture_spool(dir.path());
  fs::remove_all(spool::spool_dir(dir.path(), Channel::Them));
  recovery::handle_finalize_error(dir.path(), true);
  EXPECT_EQ(digest(dir / "audio/me.wav"), kMeDigest);
  EXPECT_FALSE(fs::exists(dir / "audio/them.wav"));
  EXPECT_EQ(digest(dir / "audio/mixed.wav"), kMeOnlyMixedDigest);
}

TEST(KeptAudioBytes, SamplesAndFloatMixesAreTodays) {
  voxmere::testing::TempDir dir;
  make_fixture_spool(dir.path());
  auto samples = spool::concat_segments_to_samples(spool::list_existing_segments(dir.path(), Channel::Me));
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 3000u + 1 + 1500 + 700 + 900);
  EXPECT_EQ(digest(*samples, dir / "samples.f32"), kMeSamplesDigest);

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> a, b;
  for (float v : {0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.99999f, -0.99999f, inf, -inf, nan, 1e-30f, -0.0f, 0.5f}) {
    a.push_back(v);
    b.push_back(-v / 3.0f);
  }
  std::uint32_t x = 9;
  for (int i = 0; i < 70000; ++i) {
    x = x * 1664525u + 1013904223u;
    a.push_back(static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f * 1.3f);
    if (i < 40000) b.push_back(static_cast<float>(static_cast<std::int32_t>(x * 7u)) / 2147483648.0f);
  }
  auto mixed = spool::write_mixed_audio(dir.path(), std::span<const float>(a), std::span<const float>(b));
  ASSERT_TRUE(mixed && *mixed);
  EXPECT_EQ(digest(**mixed), kFloatMixDigest);
}

// Every WAV file under `root` has the sizes of a complete file, and no temporary file is left.
void expect_only_whole_files(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << entry.path();
    if (entry.path().extension() != ".wav") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    unsigned char h[44] = {};
    in.read(reinterpret_cast<char*>(h), 44);
    auto le = [&](int at) { return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 | std::uint32_t(h[at + 2]) << 16 | std::uint32_t(h[at + 3]) << 24; };
    const auto size = fs::file_size(entry.path());
    EXPECT_EQ(le(4), size - 8) << entry.path();
    EXPECT_EQ(le(40), size - 44) << entry.path();
  }
}

// A disk that is full when the audio files are made: nothing half-written is left, the spool stays
// whole, and once there is room the salvage makes every file from it and only then deletes it.
TEST(KeptAudioFullDisk, TheSpoolStaysUntilEveryFileIsWhole) {
  constexpr std::size_t kMe = spool::kSegmentSamples + 200000, kThem = 300000;
  constexpr std::size_t kSpoolBytes = 2 * (kMe + kThem) + 3 * 44;
  voxmere::testing::TmpfsMount disk(kSpoolBytes + 400 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a tmpfs here";
  const fs::path dir = disk / "meeting";
  auto spool_channel = [&](Channel channel, std::size_t n, std::uint32_t seed) {
    auto writer = spool::SpoolWriter::create(dir, channel);
    EXPECT_TRUE(writer);
    std::vector<float> block(16000);
    std::uint32_t x = seed;
    for (std::size_t done = 0; done < n; done += block.size()) {
      block.resize(std::min<std::size_t>(16000, n - done));
      for (float& v : block) v = static_cast<float>(static_cast<std::int32_t>(x = x * 1664525u + 1013904223u)) / 2147483648.0f;
      EXPECT_TRUE(writer->write(block));
    }
    auto segments = std::move(*writer).finish();
    EXPECT_TRUE(segments);
    return *segments;
  };
  const auto me_segments = spool_channel(Channel::Me, kMe, 3);
  const auto them_segments = spool_channel(Channel::Them, kThem, 4);
  ASSERT_EQ(me_segments.size(), 2u);
  auto me = spool::concat_segments_to_samples(me_segments);
  auto them = spool::concat_segments_to_samples(them_segments);
  ASSERT_TRUE(me && them);
  std::vector<std::string> segment_digests;
  for (const auto& s : spool::list_existing_segments(dir, Channel::Me)) segment_digests.push_back(digest(s));

  // The stop's way: the first file that does not fit fails, and is not left behind.
  auto kept = spool::write_kept_audio(dir, me_segments, them_segments);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().code, "audioError");
  const std::string me_path = spool::final_audio_path(dir, Channel::Me).string();
  EXPECT_EQ(kept.error().message.rfind("Failed to write " + me_path + ": No space left on device (os error 28)", 0), 0u)
      << kept.error().message;
  EXPECT_FALSE(fs::exists(me_path));
  expect_only_whole_files(dir);

  // The salvage's way, with room for nothing, then for the channel files but not the mix.
  struct Step {
    std::size_t disk_size;
    std::vector<std::string> made;
    bool spool_kept;
  };
  const std::vector<Step> steps = {
      {kSpoolBytes + 400 * 1024, {}, true},
      // Room for the channel files (as large as the spool) but not for the mix.
      {2 * kSpoolBytes + 200 * 1024, {"me.wav", "them.wav"}, true},
      {64u << 20, {"me.wav", "them.wav", "mixed.wav"}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.disk_size);
    ASSERT_TRUE(disk.resize(step.disk_size));
    auto salvaged = recovery::handle_finalize_error(dir, true);
    std::vector<std::string> made;
    for (const auto& p : salvaged.audio_paths) made.push_back(p.filename().string());
    EXPECT_EQ(made, step.made);
    EXPECT_EQ(salvaged.spool_kept, step.spool_kept);
    expect_only_whole_files(dir);
    for (const char* name : {"me.wav", "them.wav", "mixed.wav"}) {
      EXPECT_EQ(fs::exists(dir / "audio" / name), std::find(made.begin(), made.end(), name) != made.end()) << name;
    }
    if (step.spool_kept) {
      std::vector<std::string> now;
      for (const auto& s : spool::list_existing_segments(dir, Channel::Me)) now.push_back(digest(s));
      EXPECT_EQ(now, segment_digests);
      EXPECT_EQ(spool::list_existing_segments(dir, Channel::Them).size(), 1u);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "spool"));
  // Every spooled sample is in the files.
  EXPECT_EQ(spool::read_wav_samples(dir / "audio" / "me.wav").value(), *me);
  EXPECT_EQ(spool::read_wav_samples(dir / "audio" / "them.wav").value(), *them);
  auto mixed = spool::read_wav_samples(dir / "audio" / "mixed.wav");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), me->size());
  for (std::size_t i = 0; i < mixed->size(); i += 7) {
    const float sum = (*me)[i] + (i < them->size() ? (*them)[i] : 0.0f);
    ASSERT_EQ((*mixed)[i], spool::from_i16(spool::to_i16(sum))) << i;
  }
}

}  // namespace
