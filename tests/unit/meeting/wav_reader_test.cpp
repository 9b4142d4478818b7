// The WAV sample reader's one rule for data that ends early: every sample the file still gives is
// read, the slots it no longer gives read as 0.0 (so a stream always yields the samples it counted
// when it opened), and the stream says that it fell short.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/spool/reader.h"
#include "meeting/spool/writer.h"
#include "support/process.h"

namespace {

using namespace voxmere::meeting;
namespace fs = std::filesystem;

std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

enum class Format { Int16, Int8, Float32 };

// A mono file of `count` samples and the floats a reader gives for them.
std::vector<float> write_file(const fs::path& path, Format format, std::size_t count, std::uint32_t declared_extra) {
  std::string data;
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i) {
    const int v = static_cast<int>(i * 37 % 251) - 125;
    if (format == Format::Int16) {
      data += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 200)), 2);
      values.push_back(spool::from_i16(static_cast<std::int16_t>(v * 200)));
    } else if (format == Format::Int8) {
      data += static_cast<char>(static_cast<std::uint8_t>(v + 128));
      values.push_back(spool::from_i16(static_cast<std::int16_t>(v)));
    } else {
      const float f = static_cast<float>(v) / 128.0f;
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      data += le(bits, 4);
      values.push_back(f);
    }
  }
  const std::uint16_t width = format == Format::Int16 ? 2 : format == Format::Int8 ? 1 : 4;
  const std::uint64_t declared = data.size() + declared_extra;
  std::string out = "RIFF" + le(36 + declared, 4) + "WAVEfmt " + le(16, 4) + le(format == Format::Float32 ? 3 : 1, 2) +
                    le(1, 2) + le(16000, 4) + le(16000u * width, 4) + le(width, 2) + le(8u * width, 2) + "data" +
                    le(declared, 4) + data;
  std::ofstream(path, std::ios::binary) << out;
  return values;
}

TEST(WavReader, DataThatEndsEarlyGivesEverySampleThereAndSilenceForTheRest) {
  struct Case {
    const char* name;
    Format format;
    bool segment;              // opened as a spool segment
    std::uint64_t cut;         // bytes the file keeps once open (0: not cut)
    std::uint32_t announced;   // bytes the header announces beyond the data
    std::size_t held;          // samples the file still gives
  };
  constexpr std::size_t kCount = 20000;
  const Case cases[] = {
      {"16-bit, whole", Format::Int16, false, 0, 0, kCount},
      {"16-bit, announcing more than it holds", Format::Int16, false, 0, 5000, kCount},
      {"16-bit, cut to its header", Format::Int16, false, 44, 0, 0},
      {"16-bit, cut inside a sample", Format::Int16, false, 44 + 2 * 5000 + 1, 0, 5000},
      {"16-bit, cut past the first block", Format::Int16, false, 44 + 2 * 17000, 0, 17000},
      {"segment, cut", Format::Int16, true, 44 + 2 * 12345, 0, 12345},
      {"segment, announcing more than it holds", Format::Int16, true, 0, 3000, kCount},
      {"8-bit, cut", Format::Int8, false, 44 + 15000, 0, 15000},
      {"float, cut inside a sample", Format::Float32, false, 44 + 4 * 9000 + 2, 0, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxmere::testing::TempDir dir;
    const fs::path path = dir / "a.wav";
    const auto values = write_file(path, c.format, kCount, c.announced);
    auto stream = c.segment ? spool::WavSampleStream::open_segment(path) : spool::WavSampleStream::open(path);
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_EQ(stream->total(), kCount);
    if (c.cut > 0) fs::resize_file(path, c.cut);

    std::vector<float> got, step(997);
    for (std::size_t n; (n = stream->read(step)) > 0;) got.insert(got.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(got.size(), kCount);
    std::vector<float> want(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(c.held));
    want.resize(kCount, 0.0f);
    EXPECT_EQ(got, want);
    EXPECT_EQ(stream->short_read().has_value(), c.held < kCount);
  }
}

}  // namespace
