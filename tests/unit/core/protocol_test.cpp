/*
 * Tests the protocol layer's output. to_line writes compact JSON with byte-sorted keys, writes
 * null for non-finite numbers and replaces invalid UTF-8. The TranscriptionError constructors map
 * to their wire codes. write_stdout keeps each line whole under concurrent writers. The event
 * helpers put only the optional keys they are given into a line.
 */
#include "protocol.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"

namespace voxmere::protocol {
namespace {

TEST(ProtocolJson, NumbersKeysAndText) {
  Json value = Json::object();
  value["z"] = 0.1f;
  value["a"] = Json{{"text", "t"}, {"start", 1.5f}, {"end", std::numeric_limits<float>::quiet_NaN()}};
  value["inf"] = std::numeric_limits<double>::infinity();
  value["n"] = 2;
  value["utf8"] = "caf\xc3\xa9";
  // A float is printed through its double value, so 0.1f shows as 0.10000000149011612; NaN and
  // infinity, float or double, become null.
  EXPECT_EQ(to_line(value),
            R"({"a":{"end":null,"start":1.5,"text":"t"},"inf":null,"n":2,"utf8":"café","z":0.10000000149011612})");
  // Keys sort by bytes: upper case before lower case, and a multi-byte key after ASCII.
  EXPECT_EQ(to_line(Json{{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}}), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(ProtocolJson, InvalidUtf8IsReplacedNotThrown) {
  Json value = {{"s", std::string("ok\xff\xfe")}};
  std::string line;
  ASSERT_NO_THROW(line = to_line(value));
  // Each invalid byte, 0xff and 0xfe, becomes its own U+FFFD (EF BF BD), so the two bytes give two
  // replacement characters.
  EXPECT_EQ(line, "{\"s\":\"ok\xef\xbf\xbd\xef\xbf\xbd\"}");
}

TEST(TranscriptionErrorTest, ConstructorsAndDiagnosticForm) {
  struct Case {
    TranscriptionError error;
    const char* code;
  };
  std::vector<Case> cases{{TranscriptionError::not_loaded("m"), "notLoaded"},
                          {TranscriptionError::system_audio_permission("m"), "system-audio-permission"},
                          {TranscriptionError::busy("m"), "busy"},
                          {TranscriptionError::audio("m"), "audioError"},
                          {TranscriptionError::model("m"), "modelError"},
                          {TranscriptionError::timeout("m"), "timeoutError"},
                          {TranscriptionError::download("m"), "downloadError"},
                          {TranscriptionError::no_audio("m"), "no-audio"},
                          {TranscriptionError::no_model("m"), "no-model"},
                          {TranscriptionError::integrity("m"), "integrityError"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, "m");
    EXPECT_FALSE(c.error.status);
  }
  // The diagnostic form escapes the quote, the backslash and the newline in the message, and shows
  // the empty status as None.
  EXPECT_EQ(TranscriptionError::model("say \"hi\"\\\n").diagnostic(),
            R"(TranscriptionError { code: "modelError", message: "say \"hi\"\\\n", status: None })");
}

// Lines written by many threads at once arrive whole.
TEST(ProtocolStdout, ConcurrentLinesNeverInterleave) {
  // stdout is pointed at a pipe's write end so that every line write_stdout emits can be read
  // back.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  close(fds[1]);

  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  std::string collected;
  // The reader drains the pipe while the writers run; without it, the roughly 12 MB written (6 ×
  // 200 × 10001 bytes) would fill the pipe buffer and block the writers forever.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      std::string payload(10000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) write_stdout(payload);
    });
  }
  for (auto& w : writers) w.join();
  // Putting the saved stdout back closes the last write end of the pipe, so the reader's read
  // returns 0 and the join below can finish; joining before this would hang.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

  std::size_t count = 0, start = 0;
  while (start < collected.size()) {
    auto end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(collected.data() + start, end - start);
    // Each payload is 10000 bytes of one letter, so a line of another length, or one holding a
    // second letter, means two writes interleaved.
    ASSERT_EQ(line.size(), 10000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "mixed line";
    ++count;
    start = end + 1;
  }
  // 6 threads × 200 lines gives 1200 lines, so no line was lost.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST(ProtocolEvents, MeetingStateCarriesOnlyGivenKeys) {
  auto [sender, receiver] = util::make_channel<std::string>();
  emit_meeting_recording_state(sender, "r1", "finalizing");
  emit_meeting_recording_state(sender, "r1", "recording", "ok");
  emit_meeting_recording_state(sender, "r1", "error", std::nullopt, "boom");
  emit_recording_state(sender, state::RecordingStatus::Transcribing);
  // Absent optionals leave systemAudio and message out entirely, and keys come out byte-sorted, so
  // message precedes recordingId.
  EXPECT_EQ(*receiver.try_recv(), R"({"event":"meeting-recording-state","recordingId":"r1","state":"finalizing"})");
  EXPECT_EQ(*receiver.try_recv(),
            R"({"event":"meeting-recording-state","recordingId":"r1","state":"recording","systemAudio":"ok"})");
  EXPECT_EQ(*receiver.try_recv(),
            R"({"event":"meeting-recording-state","message":"boom","recordingId":"r1","state":"error"})");
  EXPECT_EQ(*receiver.try_recv(), R"({"event":"recording-state","state":"transcribing"})");
}

}  // namespace
}  // namespace voxmere::protocol
