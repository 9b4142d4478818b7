/*
 * Tests `read_oneshot_wav`, which loads a mono 16 kHz WAV file into float samples or returns an
 * error string. Test files are built with `wav_bytes(format, channels, rate, bits, data[, declared
 * data size])`, where format 1 is integer PCM and format 3 is IEEE float. The tests cover scaling
 * for each sample width, the header's data size being bounded by the real file length, non-regular
 * files, the length limit, and the wording of each refusal.
 */
#include "service/oneshot_wav.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/wav_bytes.h"

namespace voxmere::cli {
namespace {

using testing::pcm16;
using testing::put_le;
using testing::wav_bytes;
using testing::write_file;

// Integers are divided by 2^(bits-1). So -32768/32768 = -1 and 16384/32768 = 0.5; in 24 bits,
// 0x800000 gives -2^23/2^23 = -1; in 32 bits, 0xC0000000 gives -2^30/2^31 = -0.5.
TEST(OneshotWav, IntegerSamplesAreScaledByTheirOwnWidth) {
  testing::TempDir dir;
  write_file(dir / "16.wav", wav_bytes(1, 1, 16000, 16, pcm16({-32768, 32767, 0, 16384})));
  auto s16 = read_oneshot_wav(dir / "16.wav");
  ASSERT_TRUE(s16) << s16.error();
  EXPECT_EQ(*s16, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}));

  std::string data24;
  put_le(data24, 0x800000, 3);  // -2^23
  put_le(data24, 0x400000, 3);  // 2^22
  write_file(dir / "24.wav", wav_bytes(1, 1, 16000, 24, data24));
  auto s24 = read_oneshot_wav(dir / "24.wav");
  ASSERT_TRUE(s24) << s24.error();
  EXPECT_EQ(*s24, (std::vector<float>{-1.0f, 0.5f}));

  std::string data32;
  put_le(data32, 0xC0000000u, 4);  // -2^30
  write_file(dir / "32.wav", wav_bytes(1, 1, 16000, 32, data32));
  auto s32 = read_oneshot_wav(dir / "32.wav");
  ASSERT_TRUE(s32) << s32.error();
  EXPECT_EQ(*s32, std::vector<float>{-0.5f});
}

// -2.0 lies outside [-1, 1] and comes back unchanged, so float data is not clipped.
TEST(OneshotWav, FloatSamplesAreTakenAsTheyStand) {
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
  EXPECT_EQ(*f, (std::vector<float>{0.25f, -2.0f}));

}

// The data size in the header never makes the reader produce more than the file holds; 0 and
// 0xFFFFFFFF, which streaming writers leave behind, mean "to the end of the file".
TEST(OneshotWav, DeclaredDataSizeIsNeverTrusted) {
  // Three 16-bit samples take 6 bytes. A declared size of 8 still yields 3 samples, 4 bytes yield
  // 2, and 3 bytes yield 1, dropping the incomplete sample. The very large declared sizes are
  // capped at the data that is actually present.
  testing::TempDir dir;
  const std::string three = pcm16({16384, 16384, -16384});
  const struct {
    std::int64_t declared;
    std::size_t samples;
  } cases[] = {{-1, 3}, {0, 3}, {0xFFFFFFFF, 3}, {0xFFFFFFF0, 3}, {8, 3}, {4, 2}, {3, 1}};
  for (const auto& c : cases) {
    write_file(dir / "w.wav", wav_bytes(1, 1, 16000, 16, three, c.declared));
    auto samples = read_oneshot_wav(dir / "w.wav");
    ASSERT_TRUE(samples) << samples.error();
    std::vector<float> expected{0.5f, 0.5f, -0.5f};
    expected.resize(c.samples);
    EXPECT_EQ(*samples, expected) << "declared " << c.declared;
  }
}

// A FIFO, a character device and a directory are all refused with the same message. The FIFO case
// only returns if the reader does not block waiting for a writer.
TEST(OneshotWav, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
  testing::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  for (const std::string& path : {(dir / "fifo.wav").string(), std::string("/dev/zero"), dir.path().string()}) {
    auto result = read_oneshot_wav(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), "Failed to open WAV file " + path + ": not a regular file");
  }
}

// One run of the encoder over a long file would need memory that grows with the square of its length.
TEST(OneshotWav, LongerThanTheLimitIsRefusedBeforeReading) {
  // The limit is counted in samples at 16 kHz, and each file is a 44-byte header plus 2 bytes per
  // sample. A declared size of 0xFFFFFFFF makes the file's own length decide. One sample over the
  // limit is 1200.0000625 s, which prints as 1200.0s and is still refused.
  testing::TempDir dir;
  const std::uint64_t limit = std::uint64_t{kOneShotMaxSeconds} * 16000;
  // Sparse files: the sizes cost no disk.
  auto make = [&](const char* name, std::uint64_t samples) {
    write_file(dir / name, wav_bytes(1, 1, 16000, 16, "", 0xFFFFFFFF));
    std::filesystem::resize_file(dir / name, 44 + 2 * samples);
    return dir / name;
  };
  auto over = read_oneshot_wav(make("over.wav", limit + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "WAV is too long for one-shot transcription: 1200.0s, the limit is 1200s (20 minutes)");
  auto at = read_oneshot_wav(make("at.wav", limit));
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->size(), limit);
}

// The junk and missing-file cases check only the message prefix, because the rest of the text
// comes from the WAV reader or the OS.
TEST(OneshotWav, Refusals) {
  testing::TempDir dir;
  write_file(dir / "stereo.wav", wav_bytes(1, 2, 44100, 16, pcm16({0, 0})));
  write_file(dir / "fast.wav", wav_bytes(1, 1, 44100, 16, pcm16({0})));
  write_file(dir / "junk.wav", "not a wav file at all");
  EXPECT_EQ(read_oneshot_wav(dir / "stereo.wav").error(), "WAV must be mono (1 channel), got 2 channels");
  EXPECT_EQ(read_oneshot_wav(dir / "fast.wav").error(), "WAV must be 16 kHz, got 44100 Hz");
  EXPECT_EQ(read_oneshot_wav(dir / "junk.wav").error().rfind("Failed to open WAV file " + (dir / "junk.wav").string() + ": ", 0), 0u);
  EXPECT_EQ(read_oneshot_wav(dir / "none.wav").error().rfind("Failed to open WAV file ", 0), 0u);
}

}  // namespace
}  // namespace voxmere::cli
