// A channel pipeline whose spool disk is full for a stretch in the middle of the speech: the spool
// folder is a small tmpfs of its own (the transcript lives beside it, on the test's disk), filled by
// the test after the first sentence and freed after the second. Transcription does not wait for the
// disk, the host hears no error, and the spool ends with every sample once, in order.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meeting/pipeline/lifecycle.h"
#include "meeting/pipeline/pipeline.h"
#include "meeting/spool/reader.h"
#include "support.h"

namespace {

using namespace voxmere::meeting;
using namespace voxmere::meeting::pipeline;
using transcript::Channel;
using voxmere::audio::AudioChunk;
namespace fs = std::filesystem;

// A tmpfs of `bytes` mounted on `at` (made first) while it lives.
class MountedDisk {
 public:
  MountedDisk(fs::path at, std::size_t bytes) : at_(std::move(at)) {
    fs::create_directories(at_);
    const std::string options = fmt::format("size={},mode=0755", bytes);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~MountedDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

void fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

std::vector<float> spooled(const fs::path& dir) {
  auto samples = spool::concat_segments_to_samples(spool::list_existing_segments(dir, Channel::Me));
  return samples.value_or(std::vector<float>{});
}

std::size_t lines_in(const fs::path& jsonl) {
  std::ifstream in(jsonl);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(PipelineFullDisk, TranscriptionGoesOnAndTheSpoolLosesNothing) {
  voxmere::testing::TempDir dir;
  MountedDisk disk(dir.path() / "spool", 2u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const auto& speech = meeting_test::scripted_speech();
  ASSERT_EQ(speech.sentences.size(), 3u);
  const fs::path jsonl = dir.path() / "transcript.jsonl";

  meeting_test::StderrCapture log;
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto handle = lifecycle::spawn_channel_pipeline(
      ChannelPipelineConfig{"rec-1", dir.path(), meeting_test::silero_model(), meeting_test::model_dir(), Channel::Me,
                            voxmere::models::ModelId::ParakeetV2},
      std::move(rx), etx);
  std::size_t sent = 0;
  auto send_until = [&](double seconds) {
    const std::size_t to = std::min(speech.samples.size(), static_cast<std::size_t>(seconds * 16000));
    for (; sent < to; sent += 160) {
      const std::size_t n = std::min<std::size_t>(160, to - sent);
      tx.send(AudioChunk{std::vector<float>(speech.samples.begin() + sent, speech.samples.begin() + sent + n), 16000});
    }
  };

  // The first sentence, its line written and its seconds spooled.
  send_until(6.0);
  ASSERT_TRUE(meeting_test::eventually([&] { return lines_in(jsonl) == 1 && spooled(dir.path()).size() == sent; }));
  fill(dir.path() / "spool" / "filler");
  const std::size_t before_full = spooled(dir.path()).size();

  // The second sentence while the disk is full: transcribed all the same; the spool takes at most
  // the rest of its last page.
  send_until(12.0);
  ASSERT_TRUE(meeting_test::eventually([&] { return lines_in(jsonl) == 2; }));
  EXPECT_LT(spooled(dir.path()).size(), before_full + 2048);

  // Room again: the held audio goes in first, with the next batch.
  fs::remove(dir.path() / "spool" / "filler");
  const std::size_t held_until = sent;
  send_until(20.0);
  ASSERT_TRUE(meeting_test::eventually([&] { return spooled(dir.path()).size() > held_until; }));
  auto result = std::move(handle).join_and_finish();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const std::string said = log.text();

  std::vector<float> expected;
  for (float s : speech.samples) expected.push_back(spool::from_i16(spool::to_i16(s)));
  EXPECT_EQ(spooled(dir.path()), expected);
  auto lines = read_jsonl_chunks(dir.path());
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*lines)[i].text, speech.sentences[i].text);
  // Three chunk events and no state event: the host is not told of a wait that passed.
  std::vector<std::string> events;
  while (auto e = erx.try_recv()) events.push_back(*e);
  EXPECT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_NE(e.find("meeting-transcript-chunk"), std::string::npos) << e;
  EXPECT_EQ(occurrences(said, "[speech] meeting pipeline Me: the spool takes no more audio (Spool write failed: No "
                              "space left on device (os error 28)); holding the channel's audio in memory, up to "
                              "600 s, until it does"),
            1u)
      << said;
  EXPECT_EQ(occurrences(said, "[speech] meeting pipeline Me: the spool takes audio again; the "), 1u) << said;
}

}  // namespace
