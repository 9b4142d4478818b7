// A meeting whose disk is full for a moment in its middle loses nothing. The recording folder sits on
// a small tmpfs that the test fills with a file of its own once the meeting has begun, and frees again
// when both channels have said that they hold their audio; or the preloaded fault library fails every
// write into the folder for that span. The sentence is played into the microphone's feed, made the
// computer's output too, so both channels hear it: before, while and after the disk is full. No
// "error" reaches the host; the audio files are as long as the meeting and the transcript holds both
// channels' lines of all three stretches (with keepAudio false, the transcript alone is left).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/meeting_fixture.h"
#include "support/tmpfs.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Writes `file` until its file system takes no more.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<char> block(64 * 1024, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

struct Line {
  std::string channel;
  double start_s = 0;
  double end_s = 0;
  std::string text;
};

std::vector<Line> transcript_lines(const fs::path& jsonl) {
  std::vector<Line> lines;
  std::ifstream in(jsonl);
  for (std::string text; std::getline(in, text);) {
    const json line = json::parse(text, nullptr, false);
    EXPECT_FALSE(line.is_discarded()) << text;
    if (line.is_discarded()) continue;
    lines.push_back({line.value("channel", ""), line.value("startMs", 0.0) / 1000.0, line.value("endMs", 0.0) / 1000.0,
                     line.value("text", "")});
  }
  return lines;
}

class PulseMeetingFullDisk : public MeetingFixture {
 protected:
  struct Case {
    const char* id;
    bool keep_audio;
    bool speech_while_full;  // else only silence is recorded while the disk is full
    // The preloaded fault library fails every write into the folder while a flag file exists, in
    // place of the tmpfs: a full tmpfs still takes the rest of each file's last page, so short
    // transcript lines go on fitting there, where a disk full for them does not.
    bool injected = false;
  };

  // The live chunks of one channel read so far.
  std::size_t chunks_of(const std::string& channel) const {
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const json& l) {
      return l.value("event", "") == "meeting-transcript-chunk" && l.value("channel", "") == channel;
    }));
  }
  // Waits until each channel has sent `n` live chunks.
  bool await_chunks(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (chunks_of("me") < n || chunks_of("them") < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto chunk = service_->read_until(
          [](const json& l) { return l.value("event", "") == "meeting-transcript-chunk"; }, left, &seen_);
      if (!chunk) return false;
      seen_.push_back(*chunk);
    }
    return true;
  }
  bool logged_for_both(const std::string& what) {
    return service_->wait_stderr("meeting pipeline Me: " + what, 60s) &&
           service_->wait_stderr("meeting pipeline Them: " + what, 60s);
  }

  void record_through_a_full_disk(const Case& c) {
    std::optional<TmpfsMount> disk;
    fs::path rec = dir_ / c.id;
    const fs::path flag = dir_ / "disk-is-full";
    if (c.injected) {
      restart_service(preload_faults(
          {"VOXMERE_FAULT_ENOSPC_MATCH=" + rec.string(), "VOXMERE_FAULT_ENOSPC_WHILE=" + flag.string()}));
    } else {
      disk.emplace(8u << 20);
      if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
      rec = disk->path() / "rec";
    }
    auto make_full = [&] {
      if (disk) {
        fill(*disk / "filler");
      } else {
        write_file(flag, "");
      }
    };
    auto make_room = [&] { fs::remove(disk ? *disk / "filler" : flag); };
    ASSERT_EQ(pulse::pactl({"set-default-sink", kFeed}).status, 0);
    struct RestoreSink {
      ~RestoreSink() { pulse::pactl({"set-default-sink", "speakers"}); }
    } restore;
    using secs = std::chrono::duration<double>;

    start(c.id, rec, c.keep_audio);
    const auto t0 = Clock::now();
    say_hello();
    ASSERT_TRUE(await_chunks(1)) << chunks_seen();

    const double full_at = secs(Clock::now() - t0).count();
    make_full();
    ASSERT_TRUE(logged_for_both("the spool takes no more audio (Spool write failed: No space left on device"))
        << service_->stderr_text();
    if (c.speech_while_full) {
      say_hello();
      ASSERT_TRUE(await_chunks(2)) << chunks_seen() << service_->stderr_text();
    } else {
      // As long as the sentence, into the speakers, which neither channel hears now.
      pulse::Child player(sentence_player("speakers", hello_f32()));
      EXPECT_TRUE(player.wait(120s).has_value());
    }
    const double freed_at = secs(Clock::now() - t0).count();
    make_room();
    ASSERT_TRUE(logged_for_both("the spool takes audio again")) << service_->stderr_text();
    say_hello();
    const std::size_t sentences = c.speech_while_full ? 3 : 2;
    ASSERT_TRUE(await_chunks(sentences)) << chunks_seen();

    const double stopped_at = secs(Clock::now() - t0).count();
    auto answer = stop(c.id);
    ASSERT_EQ(answer["ok"], true) << answer.dump() << service_->stderr_text();
    EXPECT_EQ(answer["result"]["transcriptEmpty"], false);
    for (const json& line : seen_) {
      EXPECT_NE(line.value("state", ""), "error") << line.dump();
    }

    // Each channel's lines: the sentence before, while (when spoken then) and after the full disk.
    for (const std::string channel : {"me", "them"}) {
      SCOPED_TRACE(channel);
      std::vector<Line> lines;
      for (const Line& l : transcript_lines(rec / "transcript.jsonl")) {
        if (l.channel == channel) lines.push_back(l);
      }
      ASSERT_EQ(lines.size(), sentences) << read_text(rec / "transcript.jsonl");
      for (const Line& l : lines) EXPECT_TRUE(heard_hello(l.text)) << l.text;
      // Recording time starts a little before the start's answer: a second of slack either way.
      EXPECT_LT(lines.front().end_s, full_at + 1.0);
      if (c.speech_while_full) {
        EXPECT_GT(lines[1].start_s, full_at);
        EXPECT_LT(lines[1].end_s, freed_at + 1.0);
      }
      EXPECT_GT(lines.back().start_s, freed_at - 1.0);
    }
    EXPECT_TRUE(fs::exists(rec / "transcript.md"));
    EXPECT_FALSE(fs::exists(rec / "spool"));
    if (!c.keep_audio) {
      EXPECT_FALSE(fs::exists(rec / "audio"));
      return;
    }
    expect_only_whole_files(rec);
    for (const char* name : {"me.wav", "them.wav"}) {
      EXPECT_NEAR(wav_seconds(rec / "audio" / name), stopped_at, 1.0) << name;
    }
    EXPECT_TRUE(fs::exists(rec / "audio" / "mixed.wav"));
  }
};

// The rows differ only in data. The first writes nothing but audio while the disk is full; the others
// also append transcript lines then, which the injected rows refuse too.
TEST_F(PulseMeetingFullDisk, SilenceWhileFullKeptAudio) { record_through_a_full_disk({"silent", true, false}); }
TEST_F(PulseMeetingFullDisk, SpeechWhileFullKeptAudio) { record_through_a_full_disk({"kept", true, true}); }
TEST_F(PulseMeetingFullDisk, SpeechWhileFullTranscriptOnly) { record_through_a_full_disk({"notes", false, true}); }
TEST_F(PulseMeetingFullDisk, SpeechWhileEveryWriteFailsKeptAudio) {
  record_through_a_full_disk({"inj-kept", true, true, true});
}
TEST_F(PulseMeetingFullDisk, SpeechWhileEveryWriteFailsTranscriptOnly) {
  record_through_a_full_disk({"inj-notes", false, true, true});
}

}  // namespace
}  // namespace voxmere::testing
