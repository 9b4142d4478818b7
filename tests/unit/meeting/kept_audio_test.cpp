// The kept audio files of a stop and of a salvage stay byte for byte what they have always been, on a
// small spool with every kind of segment the joiner may meet: full-range samples, a one-sample
// segment, a segment cut short by a crash (odd trailing byte included), one whose header leaves the
// length open, one with an extra chunk before its data, stereo and 8-bit segments, and channel sums
// that clamp. The digests were taken from the sample-by-sample joiner and mixer these replace.
#include <cstdint>
#include <cstring>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/recovery.h"
#include "meeting/spool.h"
#include "models/models.h"
#include "support/process.h"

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

}  // namespace
