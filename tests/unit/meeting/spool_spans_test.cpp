// Reading stretches of a channel's spool straight from its segments gives, sample for sample, the
// stretch of the whole channel read into memory, wherever the stretch lies and whatever the segments'
// state.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meeting/spool/reader.h"
#include "meeting/spool/writer.h"
#include "support/process.h"

namespace {

using namespace voxmere::meeting;
using transcript::Channel;
namespace fs = std::filesystem;

// Gives the low `bytes` bytes of `v`, least significant first. For example, le(16000, 4) gives
// 0x80 0x3E 0x00 0x00.
std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// How a segment was left.
enum class Left { Whole, SizesBehind, Truncated, NotAWav };

// A segment to write: its number of 16-bit samples, and in what state its file is left.
struct Segment {
  std::size_t samples;
  Left left = Left::Whole;
};

// Sample values depend on both the segment index and the position, so segments differ from one
// another. The sum is taken in unsigned arithmetic and cut to 16 bits. For example, index 0 and
// sample 1 give 31 - 32768 = -32737.
void write_segment(const fs::path& path, std::size_t index, const Segment& segment) {
  std::string data;
  for (std::size_t i = 0; i < segment.samples; ++i) {
    data += le(static_cast<std::uint16_t>(static_cast<std::int16_t>((index * 7919 + i * 31) % 65536 - 32768)), 2);
  }
  // `declared` is what the header claims the data chunk holds. Only SizesBehind changes it, so a
  // Truncated segment still claims its full length.
  std::uint64_t declared = data.size();
  // SizesBehind declares a third of the data while writing all of it. For example, 4000 samples
  // are 8000 bytes but declare 2666.
  if (segment.left == Left::SizesBehind) declared = data.size() / 3;
  // Truncated keeps half the bytes plus one, which leaves a torn last sample. For example, 8000
  // bytes become 4001: 2000 whole samples and one stray byte.
  if (segment.left == Left::Truncated) data.resize(data.size() / 2 + 1);
  // A plain 44-byte header for mono 16-bit PCM at 16 kHz: byte rate 32000 and block align 2. The
  // RIFF size is 36 plus the declared data size.
  std::string out = "RIFF" + le(36 + declared, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                    le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(declared, 4) + data;
  // NotAWav replaces the whole header with text, so no reader can take the file for a WAV.
  if (segment.left == Left::NotAWav) out = "not a wave file at all, only text" + data;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << out;
}

TEST(SpoolSpans, AStretchReadFromTheSegmentsIsTheStretchOfTheWholeChannel) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // [start, end) in samples
  };
  // Ranges may end past the channel, as with 10000..10001 over 10000 samples, or be empty, as with
  // 3000..3000. The last case makes one segment kSegmentSamples long, so a read crosses from a
  // full-size segment into the next.
  const Case cases[] = {
      {"inside one segment", {{5000}, {5000}, {5000}}, {{100, 900}, {5100, 9999}, {10000, 10001}}},
      {"across segments", {{5000}, {3000}, {7000}}, {{4000, 9000}, {0, 15000}, {4999, 8001}}},
      {"at the ends", {{5000}, {5000}}, {{0, 1}, {0, 5000}, {9999, 10000}, {10000, 10000}, {3000, 3000}}},
      {"past the end", {{4000}}, {{3900, 4000}, {4000, 4000}}},
      {"over a segment whose sizes lag behind its data", {{4000}, {4000, Left::SizesBehind}, {4000}},
       {{3000, 9000}, {4000, 8000}, {7999, 12000}}},
      {"over a truncated segment", {{4000}, {4000, Left::Truncated}, {4000}}, {{3500, 6500}, {0, 10001}}},
      {"one segment of a spool's full size", {{spool::kSegmentSamples}, {1000}},
       {{spool::kSegmentSamples - 300000, spool::kSegmentSamples + 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxmere::testing::TempDir dir;
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      paths.push_back(spool::segment_path(dir.path(), Channel::Me, static_cast<std::uint32_t>(i)));
      write_segment(paths.back(), i, c.segments[i]);
    }
    // Reading the whole channel into memory gives the reference that every streamed stretch is
    // compared against.
    auto whole = spool::concat_segments_to_samples(paths);
    ASSERT_TRUE(whole) << whole.error().message;
    auto stream = spool::SpoolSamples::open(paths);
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->total(), whole->size());
    for (const auto& [start, end] : c.ranges) {
      SCOPED_TRACE(fmt::format("{}..{}", start, end));
      // Read in odd steps, so that steps end inside segments and on their edges.
      for (std::size_t step : {std::size_t{1}, std::size_t{997}, std::size_t{16000}}) {
        // A step of 1 is skipped for stretches longer than 20000 samples, so that one sample per
        // read stays short in run time.
        if (step == 1 && end - start > 20000) continue;
        stream->seek(start);
        std::vector<float> got, block(step);
        // Reading stops once the stretch is done, or when `read` returns 0 at the end of the
        // stream, as happens for a range that runs past the end.
        for (std::uint64_t left = end - start; left > 0;) {
          block.resize(std::min<std::uint64_t>(step, left));
          auto n = stream->read(block);
          ASSERT_TRUE(n) << n.error().message;
          if (*n == 0) break;
          got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
          left -= *n;
        }
        // The expected stretch is the range cut to the channel's real length. For example,
        // 10000..10001 over 10000 samples expects no samples at all.
        const std::size_t from = std::min<std::size_t>(start, whole->size());
        const std::size_t to = std::min<std::size_t>(end, whole->size());
        ASSERT_EQ(got.size(), to - from) << "step " << step;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole->begin() + static_cast<std::ptrdiff_t>(from)))
            << "step " << step;
      }
    }
  }
}

// A segment that cannot be opened fails the stream as it fails the whole channel, with the same error.
TEST(SpoolSpans, AnUnreadableSegmentFailsAsTheWholeChannelFails) {
  voxmere::testing::TempDir dir;
  std::vector<fs::path> paths;
  // Only the middle segment is unreadable. The first segment is fine, so the stream must not
  // succeed just by reading up to that point.
  const Segment segments[] = {{4000}, {4000, Left::NotAWav}, {4000}};
  for (std::size_t i = 0; i < std::size(segments); ++i) {
    paths.push_back(spool::segment_path(dir.path(), Channel::Me, static_cast<std::uint32_t>(i)));
    write_segment(paths.back(), i, segments[i]);
  }
  auto whole = spool::concat_segments_to_samples(paths);
  ASSERT_FALSE(whole);
  auto stream = spool::SpoolSamples::open(paths);
  ASSERT_FALSE(stream);
  // The stream must fail in the same words and with the same code as the whole-channel read of the
  // same segments.
  EXPECT_EQ(stream.error().message, whole.error().message);
  EXPECT_EQ(stream.error().code, whole.error().code);
}

}  // namespace
