/*
 * Tests the protocol layer. Json values are written as single lines with keys sorted by bytes,
 * non-finite numbers as null and invalid UTF-8 replaced. The tests check error codes and their
 * diagnostic text, and check that standard output writes from many threads arrive as whole lines.
 * Events queued through the event writer stay in order with direct responses. A request worker
 * turns any exception into exactly one error response. StdoutCapture redirects file descriptor 1
 * into a pipe read by a thread, so the tests see the exact bytes written.
 */
#include "protocol/protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/error.h"
#include "service/request_worker.h"

namespace voxmere::protocol {
namespace {

TEST(ProtocolJson, NumbersKeysAndText) {
  // 0.1f is written with its full double value, 0.10000000149011612. NaN and infinity both become
  // null.
  Json value = Json::object();
  value["z"] = 0.1f;
  value["a"] = Json{{"text", "t"}, {"start", 1.5f}, {"end", std::numeric_limits<float>::quiet_NaN()}};
  value["inf"] = std::numeric_limits<double>::infinity();
  value["n"] = 2;
  value["utf8"] = "caf\xc3\xa9";
  EXPECT_EQ(to_line(value),
            R"({"a":{"end":null,"start":1.5,"text":"t"},"inf":null,"n":2,"utf8":"café","z":0.10000000149011612})");
  // Keys sort by bytes: upper case before lower case, and a multi-byte key after ASCII.
  EXPECT_EQ(to_line(Json{{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}}), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(ProtocolJson, InvalidUtf8IsReplacedNotThrown) {
  // Each invalid byte, 0xFF and 0xFE, becomes one U+FFFD replacement character (EF BF BD).
  Json value = {{"s", std::string("ok\xff\xfe")}};
  std::string line;
  ASSERT_NO_THROW(line = to_line(value));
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
    // Each constructor sets only the code and message; status is left empty.
    EXPECT_FALSE(c.error.status);
  }
  // The diagnostic form escapes the quotes, the backslash and the newline inside the message.
  EXPECT_EQ(TranscriptionError::model("say \"hi\"\\\n").diagnostic(),
            R"(TranscriptionError { code: "modelError", message: "say \"hi\"\\\n", status: None })");
}

// Standard output redirected into a pipe whose other end a thread collects, optionally non-blocking
// and read only after a delay so that the pipe fills first.
class StdoutCapture {
 public:
  explicit StdoutCapture(bool non_blocking = false, std::chrono::milliseconds reader_delay = {}) {
    // If the pipe cannot be created, the test fails, but construction continues.
    EXPECT_EQ(pipe(fds_), 0);
    // Only the write end is made non-blocking, so writers see full-pipe errors while the reader
    // still blocks.
    if (non_blocking) fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
    // After dup2, file descriptor 1 is the only write end. Restoring standard output in finish
    // closes it, and the reader's read then returns 0.
    close(fds_[1]);
    reader_ = std::thread([this, reader_delay] {
      std::this_thread::sleep_for(reader_delay);
      char buf[65536];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        collected_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Waits (bounded) until `count` lines have arrived.
  void wait_lines(std::size_t count) {
    // Polls every 20 ms for at most 1000 rounds, about 20 s, and returns silently on timeout. The
    // line count in finish then shows any shortfall.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (static_cast<std::size_t>(std::count(collected_.begin(), collected_.end(), '\n')) >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits for the queued lines, restores standard output and returns the lines written.
  std::vector<std::string> finish() {
    // Output still queued inside the protocol layer must reach the pipe before the write end is
    // closed, or those lines would be lost.
    EXPECT_TRUE(drain_output(std::chrono::seconds(30)));
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    // The join comes after stdout is restored, because only the resulting end-of-file ends the
    // reader loop. After the join, collected_ can be read without the lock.
    reader_.join();
    close(fds_[0]);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < collected_.size()) {
      auto end = collected_.find('\n', start);
      // A final piece with no newline means a line was cut, so it is reported and not returned.
      EXPECT_NE(end, std::string::npos) << "cut line at the end";
      if (end == std::string::npos) break;
      lines.emplace_back(collected_, start, end - start);
      start = end + 1;
    }
    return lines;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string collected_;
};

// Lines written by many threads at once arrive whole, also through a non-blocking pipe that is full
// most of the time (the writer must wait for it, not drop or cut lines).
TEST(ProtocolStdout, ConcurrentLinesArriveWholeAndAll) {
  for (bool non_blocking : {false, true}) {
    // In non-blocking mode the reader waits 300 ms, so the pipe fills while the writers keep
    // going.
    StdoutCapture capture(non_blocking, non_blocking ? std::chrono::milliseconds(300) : std::chrono::milliseconds(0));
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        // Each thread writes its own letter, so any line mixing letters shows that writes
        // interleaved.
        std::string payload(10000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) write_stdout(payload);
      });
    }
    for (auto& w : writers) w.join();
    auto lines = capture.finish();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines)) << "non-blocking " << non_blocking;
    for (const auto& line : lines) {
      ASSERT_EQ(line.size(), 10000u);
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line";
    }
  }
}

// A response never overtakes an event queued before it.
TEST(ProtocolStdout, ResponsesAndEventsKeepTheirOrder) {
  StdoutCapture capture;
  // Events go through the writer thread returned here, while responses are written directly.
  // Strict alternation in the output shows that a response waits for the events queued before it.
  EventSender events = spawn_event_writer();
  for (int i = 0; i < 300; ++i) {
    send_event(events, Json{{"event", "download-progress"}, {"n", i}});
    send_response_ok(std::to_string(i), nullptr);
  }
  auto lines = capture.finish();
  ASSERT_EQ(lines.size(), 600u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(lines[2 * i], fmt::format(R"({{"event":"download-progress","n":{}}})", i));
    EXPECT_EQ(lines[2 * i + 1], fmt::format(R"({{"id":"{}","ok":true,"result":null}})", i));
  }
}

// Every request handed to a worker gets exactly one response, whatever its work does.
TEST(RequestWorker, ThrowingWorkAnswersOnceWithTheText) {
  StdoutCapture capture;
  // run_request_work finishes before the next line runs, so lines a, b and c come in that order.
  run_request_work("a", [] { throw std::runtime_error("vector too long"); });
  run_request_work("b", [] {
    // The work answers before throwing, and the worker must not add a second, error response for
    // b.
    send_response_ok("b", nullptr);
    throw std::runtime_error("after the answer");
  });
  // A thrown value that is not a standard exception is reported as "unknown exception".
  run_request_work("c", [] { throw 42; });
  spawn_request_worker("d", [] { throw std::out_of_range("index 7"); });
  // Request d runs on its own thread, so the test waits for its line before restoring standard
  // output.
  capture.wait_lines(4);
  EXPECT_EQ(capture.finish(),
            (std::vector<std::string>{
                R"({"error":{"kind":"modelError","message":"Request failed: vector too long"},"id":"a","ok":false})",
                R"({"id":"b","ok":true,"result":null})",
                R"({"error":{"kind":"modelError","message":"Request failed: unknown exception"},"id":"c","ok":false})",
                R"({"error":{"kind":"modelError","message":"Request failed: index 7"},"id":"d","ok":false})",
            }));
}

TEST(ProtocolEvents, MeetingStateCarriesOnlyGivenKeys) {
  auto [sender, receiver] = util::make_channel<std::string>();
  // Arguments that are left out, or given as nullopt, add no key. The keys come out in byte order,
  // so "message" comes before "recordingId".
  emit_meeting_recording_state(sender, "r1", "finalizing");
  emit_meeting_recording_state(sender, "r1", "recording", "ok");
  emit_meeting_recording_state(sender, "r1", "error", std::nullopt, "boom");
  emit_recording_state(sender, state::RecordingStatus::Transcribing);
  EXPECT_EQ(*receiver.try_recv(), R"({"event":"meeting-recording-state","recordingId":"r1","state":"finalizing"})");
  EXPECT_EQ(*receiver.try_recv(),
            R"({"event":"meeting-recording-state","recordingId":"r1","state":"recording","systemAudio":"ok"})");
  EXPECT_EQ(*receiver.try_recv(),
            R"({"event":"meeting-recording-state","message":"boom","recordingId":"r1","state":"error"})");
  EXPECT_EQ(*receiver.try_recv(), R"({"event":"recording-state","state":"transcribing"})");
}

}  // namespace
}  // namespace voxmere::protocol
