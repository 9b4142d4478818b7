// The spool writer on a disk that runs out of room: on a real full file system (a small tmpfs) the
// audio it cannot write is held and written first once room comes back, the segment staying a whole
// WAV file all along; a write cut off in the middle of a sample (a file size limit) leaves whole
// samples only, and the next write goes on right after them.
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/spool/writer.h"
#include "support/process.h"
#include "support/tmpfs.h"

namespace {

using namespace voxmere::meeting;
using transcript::Channel;
namespace fs = std::filesystem;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// The segment's samples, after checking that its header describes exactly the data it holds.
std::vector<std::int16_t> whole_segment(const fs::path& path) {
  const std::string bytes = bytes_of(path);
  EXPECT_GE(bytes.size(), 44u) << path;
  if (bytes.size() < 44) return {};
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << path;
  EXPECT_EQ(le32(bytes, 40), bytes.size() - 44) << path;
  EXPECT_EQ((bytes.size() - 44) % 2, 0u) << path;
  std::vector<std::int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

// `count` samples that differ from their neighbours, from `first` on.
std::vector<float> ramp(std::size_t first, std::size_t count) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<float>((first + i) % 20000) / 20000.0f - 0.5f;
  return v;
}

std::vector<std::int16_t> stored(const std::vector<float>& samples) {
  std::vector<std::int16_t> out;
  for (float s : samples) out.push_back(spool::to_i16(s));
  return out;
}

// Fills the file system of `dir` with one file until it takes no more.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<char> block(64 * 1024, 'x');
  while (true) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    EXPECT_EQ(errno, ENOSPC);
    break;
  }
  ::close(fd);
}

TEST(SpoolWriterFullDisk, HeldAudioIsWrittenFirstWhenRoomComesBack) {
  voxmere::testing::TmpfsMount disk(1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  auto writer = spool::SpoolWriter::create(disk / "rec", Channel::Me);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  std::vector<float> sent;
  auto write = [&](std::size_t count) {
    const auto batch = ramp(sent.size(), count);
    sent.insert(sent.end(), batch.begin(), batch.end());
    auto written = writer->write(batch);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
  };
  write(16000);
  fill(disk / "filler");
  for (int i = 0; i < 3; ++i) write(16000);
  // The last page of the segment may have taken a little; the rest waits in memory.
  EXPECT_GT(writer->held_samples(), 2u * 16000);
  ASSERT_TRUE(writer->hold_cause().has_value());
  EXPECT_NE(writer->hold_cause()->message.find("No space left on device"), std::string::npos)
      << writer->hold_cause()->message;
  ASSERT_EQ(writer->segments().size(), 1u);
  const fs::path segment = writer->segments().front();
  const auto while_full = whole_segment(segment);
  EXPECT_EQ(while_full.size() + writer->held_samples(), sent.size());

  fs::remove(disk / "filler");
  write(16000);
  EXPECT_EQ(writer->held_samples(), 0u);
  EXPECT_FALSE(writer->hold_cause().has_value());
  auto segments = std::move(*writer).finish();
  ASSERT_TRUE(segments.has_value()) << segments.error().message;
  EXPECT_EQ(*segments, std::vector<fs::path>{segment});
  EXPECT_EQ(whole_segment(segment), stored(sent));
}

// The disk still full when the writer finishes: the stop hears how much audio could not be written,
// and the segment stays whole with what it holds.
TEST(SpoolWriterFullDisk, FinishingStillFullSaysWhatIsLost) {
  voxmere::testing::TmpfsMount disk(512u << 10);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  auto writer = spool::SpoolWriter::create(disk / "rec", Channel::Them);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  ASSERT_TRUE(writer->write(ramp(0, 16000)));
  fill(disk / "filler");
  ASSERT_TRUE(writer->write(ramp(16000, 32000)));
  ASSERT_GT(writer->held_samples(), 16000u);
  const fs::path segment = writer->segments().front();
  auto finished = std::move(*writer).finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().code, "audioError");
  EXPECT_NE(finished.error().message.find("No space left on device"), std::string::npos) << finished.error().message;
  EXPECT_NE(finished.error().message.find(" s of audio could not be written"), std::string::npos)
      << finished.error().message;
  const auto kept = whole_segment(segment);
  const auto all = stored(ramp(0, 48000));
  ASSERT_GE(kept.size(), 16000u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.begin()));
}

// A file size limit cuts a write inside a sample (EFBIG, which does not pass): the segment keeps the
// whole samples before it, and a later write continues right after them, not a byte further on.
TEST(SpoolWriterFullDisk, AWriteCutInsideASampleLeavesWholeSamples) {
  voxmere::testing::TempDir dir;
  auto writer = spool::SpoolWriter::create(dir.path(), Channel::Me);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write(ramp(0, 10)));  // the segment exists before the limit
  const fs::path segment = writer->segments().front();

  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit cut = before;
  cut.rlim_cur = 44 + 2 * 1000 + 1;  // room for 1000 samples and one byte
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  auto failed = writer->write(ramp(10, 2000));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Spool write failed: File too large (os error 27)");
  EXPECT_EQ(writer->held_samples(), 0u);
  EXPECT_EQ(whole_segment(segment), stored(ramp(0, 1000)));

  ASSERT_TRUE(writer->write(ramp(5000, 500)));
  auto expected = ramp(0, 1000);
  const auto later = ramp(5000, 500);
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(whole_segment(segment), stored(expected));
}

}  // namespace
