// A channel that ends while the meeting goes on (its spool writes fail for good) takes what it spooled
// with it: the stop transcribes the audio of that channel that no line covers, and the spool goes only
// once that is done; when the transcription fails, the spool stays for a recovery, and the host is
// told where it is. The microphone's channel spools only (a dictation runs meanwhile), so everything it
// heard is audio no line covers when its writes start failing with EIO.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/transcript/transcript.h"
#include "support/meeting_fixture.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class PulseEndedChannel : public MeetingFixture {
 protected:
  struct Case {
    const char* id;
    bool keep_audio;
    // The rewrite of transcript.jsonl fails, so the stop's transcription of the channel fails.
    bool rewrite_fails = false;
  };

  void restart_on_plateau_models(std::vector<std::string> env) {
    if (plateau_.empty()) plateau_ = plateau_models(dir_.path());
    service_->close_stdin();
    service_->wait();
    service_ = ServiceProcess::service(plateau_, std::move(env));
    seen_.clear();
    ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  }

  // The recording's "idle" or "error" state after its stop.
  json last_state(const std::string& recording) {
    const auto last = [&](const json& e) {
      return e.value("recordingId", "") == recording && e.value("event", "") == "meeting-recording-state" &&
             (e.value("state", "") == "idle" || e.value("state", "") == "error");
    };
    auto ended = service_->read_until(last, 120s, &seen_);
    EXPECT_TRUE(ended.has_value());
    return ended.value_or(json());
  }

  void end_the_microphone_channel(const Case& c) {
    const fs::path rec = dir_ / c.id;
    const fs::path failing = dir_ / (std::string(c.id) + ".failing");
    const fs::path segment = rec / "spool" / "me" / "000000.wav";
    std::vector<std::string> env = {"VOXMERE_FAULT_ENOSPC_MATCH=" + (rec / "spool" / "me").string(),
                                    "VOXMERE_FAULT_ENOSPC_WHILE=" + failing.string(), "VOXMERE_FAULT_ENOSPC_EIO=1"};
    if (c.rewrite_fails) env.push_back("VOXMERE_FAULT_RENAME_FAIL_MATCH=transcript.jsonl");
    restart_on_plateau_models(preload_faults(env));

    start(c.id, rec, c.keep_audio);
    ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", pulse::kMicDescription}});
    ok(json{{"id", "dictate"}, {"type", "start-recording"}});
    // Played while the meeting's channels only spool; then the spool holds the whole sentence (its
    // growth since it was played, and a second and a half more, for the capture's latency).
    const auto spooled_before = size_or_zero(segment);
    const auto played_at = Clock::now();
    {
      pulse::Child player(sentence_player(kFeed, plateau_hello_f32()));
      ASSERT_TRUE(player.wait(120s).has_value());
    }
    const double played = std::chrono::duration<double>(Clock::now() - played_at).count();
    const auto wanted = spooled_before + static_cast<std::uintmax_t>((played + 1.5) * 32000.0);
    const auto until = Clock::now() + 60s;
    while (size_or_zero(segment) < wanted && Clock::now() < until) {
      // Waits for the spool's next second, not for a guessed time.
      service_->read_until([](const json&) { return false; }, 100ms, &seen_);
    }
    ASSERT_GE(size_or_zero(segment), wanted);

    // From now on the microphone's spool refuses every write: the channel ends, the meeting goes on.
    write_file(failing, "");
    const std::string failure = await_error_state(c.id);
    EXPECT_NE(failure.find("Input/output error"), std::string::npos) << failure;

    // Stopped while the dictation still holds the transcription back.
    const json answer = stop(c.id);
    ASSERT_EQ(answer["ok"], true) << answer.dump() << service_->stderr_text();
    EXPECT_EQ(answer["result"]["pendingTranscription"], true) << answer.dump();
    // Nothing is lost before it is transcribed: the spool still holds the sentence.
    EXPECT_GE(size_or_zero(segment), wanted);
    EXPECT_EQ(fs::exists(rec / "audio" / "me.wav"), c.keep_audio);
    if (c.keep_audio) {
      EXPECT_GE(wav_seconds(rec / "audio" / "me.wav"), static_cast<double>(wanted - 44) / 32000.0);
    }
    for (const std::string& line : lines_of(read_text(rec / "transcript.jsonl"))) {
      EXPECT_EQ(line.find(R"("channel":"me")"), std::string::npos) << line;
    }
    request(json{{"id", "undictate"}, {"type", "stop-recording"}});

    const json ended = last_state(c.id);
    if (c.rewrite_fails) {
      ASSERT_EQ(ended["state"], "error") << ended.dump();
      EXPECT_EQ(ended["message"], "Failed to write " + (rec / "transcript.jsonl").string() +
                                      ": Input/output error (os error 5); the recorded audio is kept in " +
                                      (rec / "spool").string());
      EXPECT_GE(size_or_zero(segment), wanted);
      // The recovery takes it: the re-transcription of the folder hears the sentence.
      restart_on_plateau_models({});
      const json again = request(json{{"id", "re"},
                                      {"type", "retranscribe-meeting-recording"},
                                      {"recordingId", c.id},
                                      {"dir", rec.string()}});
      ASSERT_EQ(again["ok"], true) << again.dump();
      EXPECT_EQ(again["result"]["transcriptEmpty"], false);
    } else {
      ASSERT_EQ(ended["state"], "idle") << ended.dump();
    }
    // The channel's one sentence, transcribed from the spool at the stop (or by the recovery).
    std::vector<std::string> me;
    for (const std::string& line : lines_of(read_text(rec / "transcript.jsonl"))) {
      auto chunk = meeting::transcript::parse_jsonl_line(line);
      ASSERT_TRUE(chunk.has_value()) << line;
      if (chunk->channel == meeting::transcript::Channel::Me) me.push_back(chunk->text);
    }
    EXPECT_EQ(me, std::vector<std::string>{"Hello"}) << read_text(rec / "transcript.jsonl");
    EXPECT_NE(read_text(rec / "transcript.md").find("] Me: Hello\n"), std::string::npos)
        << read_text(rec / "transcript.md");
    EXPECT_FALSE(fs::exists(rec / "spool"));
    if (c.keep_audio) expect_only_whole_files(rec);
  }

  fs::path plateau_;
};

// The rows differ only in data.
TEST_F(PulseEndedChannel, TranscriptOnly) { end_the_microphone_channel({"ended-notes", false}); }
TEST_F(PulseEndedChannel, KeptAudio) { end_the_microphone_channel({"ended-kept", true}); }
TEST_F(PulseEndedChannel, TranscriptOnlyWhoseTranscriptionFailsKeepsTheSpoolForTheRecovery) {
  end_the_microphone_channel({"ended-failed", false, true});
}

}  // namespace
}  // namespace voxmere::testing
