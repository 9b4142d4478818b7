// A transcript.jsonl the user edited, seen from the folder: a take's lines start on lines of their
// own after a last line saved without its line break (and a cancel leaves the user's bytes exactly),
// and the deferred pass's rewrite keeps every line of the user's byte for byte, in its place.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/transcript/transcript.h"
#include "support/common.h"
#include "support/meeting_fixture.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class PulseTranscript : public MeetingFixture {
 protected:
  // The service again, on the models in `models`, with the meeting model selected.
  void restart_service_with(const fs::path& models) {
    service_->close_stdin();
    service_->wait();
    service_ = ServiceProcess::service(models);
    seen_.clear();
    ok(json{{"id", "sel-again"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kUserChunk = R"({"channel":"them","endMs":900,"startMs":100,"text":"earlier"})";

TEST_F(PulseTranscript, ATakeAfterALastLineWithoutItsLineBreakStartsOnALineOfItsOwn) {
  // As an editor saves it: no line break after the user's note.
  const std::string user = kUserChunk + "\n# my notes";
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case c : {Case{"stopped", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    const std::string recording = c.cancel ? "glue-cancel" : "glue-stop";
    const fs::path rec = dir_ / recording;
    fs::create_directories(rec);
    write_file(rec / "transcript.jsonl", user);
    const auto before = folder_contents(rec);
    start(recording, rec, false);
    say_hello();
    await_hello(recording);
    if (c.cancel) {
      cancel(recording);
      EXPECT_EQ(folder_contents(rec), before);
      continue;
    }
    ASSERT_EQ(stop(recording)["ok"], true);
    const std::string after = read_file(rec / "transcript.jsonl");
    ASSERT_EQ(after.rfind(user + "\n", 0), 0u) << after;
    // Every line reads: the user's chunk, the note (not a chunk) and the take's lines.
    const auto lines = lines_of(after);
    ASSERT_GE(lines.size(), 3u) << after;
    EXPECT_EQ(lines[0], kUserChunk);
    EXPECT_EQ(lines[1], "# my notes");
    for (std::size_t i = 2; i < lines.size(); ++i) {
      auto chunk = voxmere::meeting::transcript::parse_jsonl_line(lines[i]);
      ASSERT_TRUE(chunk.has_value()) << lines[i] << ": " << chunk.error();
      EXPECT_TRUE(heard_hello(chunk->text)) << lines[i];
    }
    const std::string markdown = read_file(rec / "transcript.md");
    EXPECT_NE(markdown.find("[00:00:00] Them: earlier\n"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("Me: Hello"), std::string::npos) << markdown;
  }
}

// A meeting stopped while a dictation runs leaves its spans to the deferred pass, which rewrites
// transcript.jsonl with what it heard: the user's notes, an empty line, a line that does not read and a
// chunk with a key of the user's stay as they were, where they were; the pass's line comes after them.
TEST_F(PulseTranscript, TheDeferredPassKeepsTheUsersLines) {
  const fs::path rec = dir_ / "deferred";
  fs::create_directories(rec);
  const std::string user = "# notes from the kick-off\n" +
                           std::string(R"({"channel":"them","endMs":900,"startMs":100,"text":"earlier","speaker":"Ann"})") +
                           "\n\nnot a chunk {\n" + R"({"channel":"me","endMs":50,"startMs":0,"text":"first"})" +
                           "\n# open questions";
  write_file(rec / "transcript.jsonl", user);
  // The plateau sentence reads the same from the 16-bit spool as live.
  restart_service_with(plateau_models(dir_.path()));
  start("deferred", rec, false);
  ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", pulse::kMicDescription}});
  ok(json{{"id", "dictate"}, {"type", "start-recording"}});
  pulse::Child player(sentence_player(kFeed, plateau_hello_f32()));
  ASSERT_TRUE(player.wait(120s).has_value());
  // Stopped while the dictation still runs: every batch of the meeting was spooled, none transcribed.
  auto answer = stop("deferred");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["result"]["pendingTranscription"], true) << answer.dump();
  EXPECT_EQ(read_file(rec / "transcript.jsonl"), user);
  request(json{{"id", "undictate"}, {"type", "stop-recording"}});
  // The pass transcribes once the dictation is over, and ends with its last state.
  const auto last_state = [](const json& e) {
    return e.value("recordingId", "") == "deferred" && e.value("event", "") == "meeting-recording-state" &&
           (e.value("state", "") == "idle" || e.value("state", "") == "error");
  };
  std::optional<json> ended;
  for (const auto& l : seen_) {
    if (!ended && last_state(l)) ended = l;
  }
  if (!ended) ended = service_->read_until(last_state, 120s, &seen_);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ((*ended)["state"], "idle") << ended->dump();

  const std::string after = read_file(rec / "transcript.jsonl");
  ASSERT_EQ(after.rfind(user + "\n", 0), 0u) << after;
  const auto lines = lines_of(after.substr(user.size() + 1));
  ASSERT_FALSE(lines.empty()) << after;
  for (const auto& line : lines) {
    auto chunk = voxmere::meeting::transcript::parse_jsonl_line(line);
    ASSERT_TRUE(chunk.has_value()) << line;
    EXPECT_EQ(chunk->channel, voxmere::meeting::transcript::Channel::Me) << line;
    EXPECT_TRUE(heard_plateau_hello(chunk->text)) << line;
  }
  auto chunks = voxmere::meeting::read_jsonl_chunks(rec);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(read_file(rec / "transcript.md"), voxmere::meeting::transcript::render_markdown(*chunks));
  EXPECT_FALSE(fs::exists(rec / "spool"));
}

}  // namespace
}  // namespace voxmere::testing
