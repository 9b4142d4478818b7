// Spools that a crash left damaged: the recovery joins every segment that holds audio, skips the ones
// without audio, keeps the unreadable ones aside, and leaves the folder open to the next request.
#include <algorithm>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meeting/meeting.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/spool/leftover_spool.h"
#include "meeting/spool/recovery.h"
#include "meeting/spool/writer.h"
#include "support.h"

namespace {
using namespace after_test;
using voxmere::meeting::postprocess::retranscribe;
using voxmere::meeting::transcript::Channel;
using voxmere::models::ModelId;
using voxmere::testing::TempDir;
namespace spool = voxmere::meeting::spool;
namespace recovery = voxmere::meeting::recovery;

// How one segment file was left.
enum class Left {
  Whole,             // header and data, sizes patched
  Empty,             // 0 bytes
  HeaderOnly,        // the 44-byte header with no data
  HeaderShort,       // part of a header
  SizesAtZero,       // data on disk, the header still saying 0 (a crash before the first patch)
  SizesBehind,       // data on disk past what the header says (a crash between an append and its patch)
  TornSample,        // the data ends in half a sample
  TruncatedData,     // the header announces more than reached the disk
  RandomBytes,       // not a WAV file at all
};

struct Segment {
  std::uint32_t index;
  Left left;
};

std::vector<std::int16_t> samples_of(std::uint32_t index, std::size_t count) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>((index + 1) * 100 + i % 97 - 48);
  return out;
}

std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string wav(const std::vector<std::int16_t>& pcm, std::uint32_t declared_bytes) {
  std::string out = "RIFF" + le(36 + declared_bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                    le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(declared_bytes, 4);
  for (std::int16_t s : pcm) out += le(static_cast<std::uint16_t>(s), 2);
  return out;
}

// Writes the segment and returns the samples it holds (what a recovery can give back of it).
std::vector<std::int16_t> write_segment(const fs::path& path, const Segment& segment) {
  constexpr std::size_t kCount = 1600;
  const auto pcm = samples_of(segment.index, kCount);
  const std::uint32_t bytes = 2 * kCount;
  switch (segment.left) {
    case Left::Whole:
      put_file(path, wav(pcm, bytes));
      return pcm;
    case Left::Empty:
      put_file(path, "");
      return {};
    case Left::HeaderOnly:
      put_file(path, wav({}, 0));
      return {};
    case Left::HeaderShort:
      put_file(path, wav({}, 0).substr(0, 20));
      return {};
    case Left::SizesAtZero:
      put_file(path, wav(pcm, 0));
      return pcm;
    case Left::SizesBehind:
      put_file(path, wav(pcm, bytes / 2));
      return pcm;
    case Left::TornSample:
      put_file(path, wav(pcm, bytes).substr(0, 44 + bytes - 1));
      return {pcm.begin(), pcm.end() - 1};
    case Left::TruncatedData:
      put_file(path, wav(pcm, bytes).substr(0, 44 + bytes / 2));
      return {pcm.begin(), pcm.begin() + kCount / 2};
    case Left::RandomBytes: {
      std::mt19937 random(segment.index);
      std::string noise(3000, '\0');
      for (char& c : noise) c = static_cast<char>(random());
      put_file(path, noise);
      return {};
    }
  }
  return {};
}

std::vector<std::int16_t> data_of(const fs::path& wav_file) {
  const std::string bytes = read_text(wav_file);
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

// Every file under `root` with its bytes, by path relative to it.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = read_text(entry.path());
  }
  return out;
}

struct DamagedSpool : ::testing::Test {
  void SetUp() override { install_models(models.path()); }
  TempDir models;
  Events events;
};

TEST_F(DamagedSpool, ARecoveryJoinsEverySegmentWithAudioAndKeepsTheUnreadableAside) {
  struct Case {
    const char* name;
    std::vector<Segment> me;
    // Segments named in the answer (skipped or kept aside), and those kept aside.
    std::vector<std::uint32_t> named, kept;
  };
  const Case cases[] = {
      {"0-byte segment between two good ones", {{0, Left::Whole}, {1, Left::Empty}, {2, Left::Whole}}, {1}, {}},
      {"a header alone", {{0, Left::Whole}, {1, Left::HeaderOnly}, {2, Left::Whole}}, {1}, {}},
      {"part of a header", {{0, Left::Whole}, {1, Left::HeaderShort}}, {1}, {1}},
      {"sizes still at 0", {{0, Left::Whole}, {1, Left::SizesAtZero}, {2, Left::Whole}}, {}, {}},
      {"sizes behind the data", {{0, Left::SizesBehind}, {1, Left::Whole}}, {}, {}},
      {"random bytes", {{0, Left::Whole}, {1, Left::RandomBytes}, {2, Left::Whole}}, {1}, {1}},
      {"a torn last sample", {{0, Left::Whole}, {1, Left::TornSample}}, {}, {}},
      {"a truncated last segment", {{0, Left::Whole}, {1, Left::TruncatedData}}, {}, {}},
      {"a missing index", {{0, Left::Whole}, {2, Left::Whole}, {3, Left::Whole}}, {}, {}},
      {"no segment with audio", {{0, Left::Empty}, {1, Left::RandomBytes}}, {0, 1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::int16_t> me_there;
    std::map<std::uint32_t, std::string> bytes;
    for (const Segment& segment : c.me) {
      const fs::path path = spool::segment_path(dir.path(), Channel::Me, segment.index);
      const auto held = write_segment(path, segment);
      me_there.insert(me_there.end(), held.begin(), held.end());
      bytes[segment.index] = read_text(path);
    }
    const fs::path them_segment = spool::segment_path(dir.path(), Channel::Them, 0);
    const auto them_there = write_segment(them_segment, {7, Left::Whole});
    ASSERT_TRUE(recovery::holds_unrecovered_spool(dir.path()));

    auto r = retranscribe(dir.path(), "rec", models.path(), ModelId::ParakeetV2, events.sender);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->skipped_segments.size(), c.named.size()) << ::testing::PrintToString(r->skipped_segments);
    for (std::size_t i = 0; i < c.named.size(); ++i) {
      EXPECT_EQ(r->skipped_segments[i].rfind(spool::segment_path(dir.path(), Channel::Me, c.named[i]).string() + ": ",
                                             0),
                0u)
          << r->skipped_segments[i];
    }

    // Every sample that was there, in order, and nothing else.
    if (me_there.empty()) {
      EXPECT_FALSE(fs::exists(spool::final_audio_path(dir.path(), Channel::Me)));
    } else {
      EXPECT_EQ(data_of(spool::final_audio_path(dir.path(), Channel::Me)), me_there);
    }
    EXPECT_EQ(data_of(spool::final_audio_path(dir.path(), Channel::Them)), them_there);
    EXPECT_EQ(data_of(dir / "audio" / "mixed.wav").size(), std::max(me_there.size(), them_there.size()));

    // The spool is gone; each unreadable segment is kept byte for byte where it no longer blocks.
    EXPECT_FALSE(fs::exists(dir / "spool"));
    std::map<std::string, std::string> kept;
    for (std::uint32_t index : c.kept) kept[fmt::format("me/{:06}.wav", index)] = bytes[index];
    EXPECT_EQ(files_under(recovery::unreadable_segments_dir(dir.path())), kept);
    for (std::size_t i = 0; i < c.named.size(); ++i) {
      const bool was_kept = std::find(c.kept.begin(), c.kept.end(), c.named[i]) != c.kept.end();
      EXPECT_EQ(r->skipped_segments[i].find("kept as " + (recovery::unreadable_segments_dir(dir.path()) / "me").string()) !=
                    std::string::npos,
                was_kept)
          << r->skipped_segments[i];
    }

    // Neither another re-transcription nor a new recording is refused.
    auto again = retranscribe(dir.path(), "rec", models.path(), ModelId::ParakeetV2, events.sender);
    EXPECT_TRUE(again) << again.error().message;
    if (again) {
      EXPECT_TRUE(again->skipped_segments.empty());
    }
    voxmere::meeting::MeetingState meeting;
    auto reserved = meeting.reserve_start("next", dir.path());
    EXPECT_TRUE(reserved) << reserved.error().message;
    events.drain();
  }
}

// A second crash that leaves an unreadable segment of the same name does not overwrite the first one
// kept aside.
TEST_F(DamagedSpool, ASecondUnreadableSegmentOfTheSameNameIsKeptBesideTheFirst) {
  TempDir dir;
  std::vector<std::string> kept;
  for (std::uint32_t round = 0; round < 2; ++round) {
    write_segment(spool::segment_path(dir.path(), Channel::Me, 0), {0, Left::Whole});
    const fs::path bad = spool::segment_path(dir.path(), Channel::Me, 1);
    write_segment(bad, {round + 5, Left::RandomBytes});
    kept.push_back(read_text(bad));
    auto r = retranscribe(dir.path(), "rec", models.path(), ModelId::ParakeetV2, events.sender);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->skipped_segments.size(), 1u);
  }
  EXPECT_EQ(files_under(recovery::unreadable_segments_dir(dir.path())),
            (std::map<std::string, std::string>{{"me/000001.wav", kept[0]}, {"me/000001-1.wav", kept[1]}}));
}

}  // namespace
