/*
 * Checks read_oneshot_wav, which loads a mono 16 kHz WAV file as floats. Integer PCM is divided by
 * two to the power of one less than its bit width, and IEEE float samples pass through unchanged.
 * A short data chunk is padded with zeros. Wrong channel counts, wrong rates and unreadable files
 * come back as error strings.
 */
#include "oneshot_wav.h"

#include <cstring>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/wav_bytes.h"

namespace voxmere::cli {
namespace {

using testing::pcm16;
using testing::put_le;
using testing::wav_bytes;
using testing::write_file;

TEST(OneshotWav, IntegerSamplesAreScaledByTheirOwnWidth) {
  testing::TempDir dir;
  write_file(dir / "16.wav", wav_bytes(1, 1, 16000, 16, pcm16({-32768, 32767, 0, 16384})));
  auto s16 = read_oneshot_wav(dir / "16.wav");
  ASSERT_TRUE(s16) << s16.error();
  // Dividing by 32768 maps -32768 to exactly -1.0, leaves 32767 just below 1.0, and turns 16384
  // into 0.5.
  EXPECT_EQ(*s16, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}));

  std::string data24;
  put_le(data24, 0x800000, 3);  // -2^23
  put_le(data24, 0x400000, 3);  // 2^22
  write_file(dir / "24.wav", wav_bytes(1, 1, 16000, 24, data24));
  auto s24 = read_oneshot_wav(dir / "24.wav");
  ASSERT_TRUE(s24) << s24.error();
  // Three-byte samples are sign-extended from bit 23: 0x800000 is -8388608, and over 2^23 it gives
  // -1.0.
  EXPECT_EQ(*s24, (std::vector<float>{-1.0f, 0.5f}));

  std::string data32;
  put_le(data32, 0xC0000000u, 4);  // -2^30
  write_file(dir / "32.wav", wav_bytes(1, 1, 16000, 32, data32));
  auto s32 = read_oneshot_wav(dir / "32.wav");
  ASSERT_TRUE(s32) << s32.error();
  // 0xC0000000 read as a signed 32-bit value is -2^30, and -2^30 / 2^31 is -0.5.
  EXPECT_EQ(*s32, std::vector<float>{-0.5f});
}

TEST(OneshotWav, FloatSamplesAndTruncatedTail) {
  testing::TempDir dir;
  std::string floats;
  float values[] = {0.25f, -2.0f};
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_le(floats, bits, 4);
  }
  write_file(dir / "f.wav", wav_bytes(3, 1, 16000, 32, floats));
  auto f = read_oneshot_wav(dir / "f.wav");
  ASSERT_TRUE(f) << f.error();
  // Format tag 3 is IEEE float, and -2.0 comes back as -2.0, so float samples are not clamped to
  // [-1, 1].
  EXPECT_EQ(*f, (std::vector<float>{0.25f, -2.0f}));

  // The header declares four samples, the file holds two: the missing ones read as zeros.
  write_file(dir / "cut.wav", wav_bytes(1, 1, 16000, 16, pcm16({16384, 16384}), 8));
  auto cut = read_oneshot_wav(dir / "cut.wav");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f}));
}

TEST(OneshotWav, Refusals) {
  testing::TempDir dir;
  write_file(dir / "stereo.wav", wav_bytes(1, 2, 44100, 16, pcm16({0, 0})));
  write_file(dir / "fast.wav", wav_bytes(1, 1, 44100, 16, pcm16({0})));
  write_file(dir / "junk.wav", "not a wav file at all");
  EXPECT_EQ(read_oneshot_wav(dir / "stereo.wav").error(), "WAV must be mono (1 channel), got 2 channels");
  EXPECT_EQ(read_oneshot_wav(dir / "fast.wav").error(), "WAV must be 16 kHz, got 44100 Hz");
  // Only the prefix is checked (rfind at position 0 returns 0 when the string starts with it),
  // since the text after the colon is not fixed by this test.
  EXPECT_EQ(read_oneshot_wav(dir / "junk.wav").error().rfind("Failed to open WAV file " + (dir / "junk.wav").string() + ": ", 0), 0u);
  EXPECT_EQ(read_oneshot_wav(dir / "none.wav").error().rfind("Failed to open WAV file ", 0), 0u);
}

}  // namespace
}  // namespace voxmere::cli
