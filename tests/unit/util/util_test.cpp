/*
 * Unit tests for the utility layer: channel shutdown semantics, thread helpers (OS name limits,
 * exception reporting, bounded joins), the standard-error log queue when nothing reads it, and
 * text helpers. The channel and thread tests drive the public calls and check their return values
 * and status outputs. The standard-error tests run inside an UnreadStderr scope, so output
 * collects there until drain() hands it back as text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/stdio_loop.h"
#include "support/blocked_write.h"
#include "support/common.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere::util {
namespace {

using namespace std::chrono_literals;

// The receiver reports Closed only after every sender is gone and every queued value has been
// taken. Dropping one copy while the original lives must not close the channel.
TEST(ChannelTest, ClosesWhenLastSenderIsGoneAfterDraining) {
  auto [sender, receiver] = make_channel<int>();
  {
    Sender<int> copy = sender;
    EXPECT_TRUE(copy.send(1));
  }
  EXPECT_TRUE(sender.send(2));
  RecvStatus status;
  // A zero timeout still returns a value that is already queued, here the 1 sent by the copy.
  EXPECT_FALSE(receiver.recv_for(0ms, &status) == std::nullopt);
  EXPECT_EQ(status, RecvStatus::Value);
  { Sender<int> gone = std::move(sender); }
  // Value 2 was queued before the last sender was destroyed, so it is still delivered before the
  // end is reported.
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  // The status tells a closed channel apart from a plain timeout, because both return nullopt.
  EXPECT_EQ(receiver.recv_for(10ms, &status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::Closed);
}

TEST(ChannelTest, SendAfterReceiverIsGoneIsDropped) {
  auto [sender, receiver] = make_channel<int>();
  { Receiver<int> gone = std::move(receiver); }
  // send reports false instead of queueing when no receiver exists.
  EXPECT_FALSE(sender.send(1));
  RecvStatus status;
  // A fresh channel whose sender s2 is still alive ends in Timeout, not Closed, which contrasts
  // with the closed case above.
  auto [s2, r2] = make_channel<int>();
  EXPECT_EQ(r2.recv_for(20ms, &status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::Timeout);
}

TEST(ThreadHelper, NamesAreCutToFifteenBytes) {
  // The 29-byte name keeps only its first 15 bytes. The 14-byte name fits and is unchanged.
  EXPECT_EQ(thread_name_for_os("speech-meeting-tap-supervisor"), "speech-meeting-");
  EXPECT_EQ(thread_name_for_os("speech-capture"), "speech-capture");
  // Never inside a UTF-8 sequence: the two-byte letter at bytes 14-15 is dropped whole.
  EXPECT_EQ(thread_name_for_os("abcdefghijklmn\xc3\xa9xyz"), "abcdefghijklmn");
}

TEST(ThreadHelper, EscapedExceptionIsReportedAndBoundedJoinDetaches) {
  auto failing = spawn_thread("failing", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(failing);
  std::string message;
  // join returns false and fills the message with the exception's text.
  EXPECT_FALSE(failing->join(&message));
  EXPECT_EQ(message, "boom");

  std::atomic<bool> release{false};
  auto slow = spawn_thread("slow", [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(slow);
  // The thread is still looping, so the 30ms bounded join fails. Per the test name, the thread is
  // then detached.
  EXPECT_FALSE(slow->join_for(30ms));
  release = true;
  auto quick = spawn_thread("quick", [] {});
  ASSERT_TRUE(quick);
  bool panicked = true;
  // panicked is set to false because the quick body returned normally.
  EXPECT_TRUE(quick->join_for(2000ms, &panicked));
  EXPECT_FALSE(panicked);
  std::this_thread::sleep_for(20ms);  // let the detached thread see `release` before it goes out of scope
}

TEST(ThreadHelper, AFailureHandlerRunsOnTheThreadBeforeTheEndIsSeen) {
  std::thread::id body_thread, handler_thread;
  std::string reported;
  auto failing = spawn_thread(
      "reporting", [&] {
        body_thread = std::this_thread::get_id();
        throw std::bad_alloc();
      },
      [&](const std::string& message) {
        handler_thread = std::this_thread::get_id();
        reported = message;
      });
  ASSERT_TRUE(failing);
  // join sees the failure only after the handler has already run on the body's own thread.
  EXPECT_FALSE(failing->join());
  EXPECT_EQ(handler_thread, body_thread);
  EXPECT_EQ(reported, "std::bad_alloc");

  // A body that ends normally never calls it; a detached one reports as well.
  std::atomic<int> calls{0};
  auto fine = spawn_thread("fine", [] {}, [&](const std::string&) { ++calls; });
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->join());
  // A detached thread has no handle to join, so a promise carries its report back to the test.
  std::promise<std::string> detached_report;
  ASSERT_TRUE(spawn_detached("detached", [] { throw std::runtime_error("lost"); },
                             [&](const std::string& message) { detached_report.set_value(message); }));
  auto report = detached_report.get_future();
  ASSERT_EQ(report.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(report.get(), "lost");
  // The fine thread ended normally, so its handler was never called.
  EXPECT_EQ(calls.load(), 0);
}

TEST(StderrQueue, AStandardErrorNobodyReadsNeverHoldsALoggerAndTheDropsAreToldOnce) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 1500;
  // Standard error goes to a sink that nobody reads until drain() is called.
  test_common::UnreadStderr unread;
  // The writer takes the first line and stays in its write: from here on nothing leaves the queue.
  log_speech("line t=0 i=00000 {}|", std::string(100, 'a'));
  // The test waits until the writer thread is stuck in write on fd 2, so every later line can only
  // queue or be dropped.
  ASSERT_TRUE(test_common::eventually([] { return test_common::thread_blocked_in_write(::getpid(), STDERR_FILENO); },
                                      60s));
  // Loggers on several threads return although nothing leaves the process.
  std::vector<std::future<void>> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.push_back(std::async(std::launch::async, [t] {
      for (int i = t == 0 ? 1 : 0; i < kLinesEach; ++i) log_speech("line t={} i={:05} {}|", t, i, std::string(100, 'a' + t));
    }));
  }
  // Each logger must return even though the queue is full and the writer is blocked.
  for (auto& logger : loggers) ASSERT_EQ(logger.wait_for(120s), std::future_status::ready);
  std::istringstream text(unread.drain());

  const std::regex whole(R"(^\[speech\] line t=(\d) i=(\d{5}) ([a-d]{100})\|$)");
  const std::regex notice(R"(^\[speech\] dropped (\d+) log lines: standard error was not being read$)");
  std::vector<int> last(kThreads, -1);
  std::uint64_t written = 0, dropped = 0, notices = 0;
  std::string line;
  while (std::getline(text, line)) {
    std::smatch m;
    if (std::regex_match(line, m, notice)) {
      ++notices;
      dropped += std::stoull(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_EQ(m[3].str(), std::string(100, static_cast<char>('a' + t)));
    // Lines may be dropped, but each thread's surviving lines keep their order.
    EXPECT_GT(i, last[t]) << "out of order";  // each thread's lines in its order
    last[t] = i;
    ++written;
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written, kStderrQueueLines + 1);  // the line in the write and a full queue
  // All 4 × 1500 = 6000 lines are accounted for, either written or counted as dropped.
  EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(kThreads * kLinesEach));
}

TEST(StderrQueue, FlushWritesEveryLineQueuedBeforeIt) {
  test_common::UnreadStderr unread;
  log_speech("before");
  // flush runs as the scope is drained, and the line arrives with its [speech] prefix and a
  // newline.
  std::string text = unread.drain();
  EXPECT_EQ(text, "[speech] before\n");
  // Back on the real standard error, a flush with nothing queued returns at once.
  EXPECT_TRUE(flush_stderr(60s));
}

TEST(LineText, TrimAndUtf8) {
  // Leading and trailing ASCII blanks and multi-byte Unicode spaces are stripped, while the inner
  // text is kept.
  EXPECT_EQ(voxmere::trim_unicode_whitespace(" \t\xc2\xa0{\"a\"}\xe3\x80\x80 "), "{\"a\"}");
  EXPECT_EQ(voxmere::trim_unicode_whitespace(" \t "), "");
  EXPECT_TRUE(voxmere::is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(voxmere::is_valid_utf8("\xff"));
  EXPECT_FALSE(voxmere::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(voxmere::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(voxmere::is_valid_utf8("\xe2\x82"));          // cut short
}

}  // namespace
}  // namespace voxmere::util
