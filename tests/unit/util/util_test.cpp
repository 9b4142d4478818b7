#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "service/stdio_loop.h"
#include "util/channel.h"
#include "util/thread.h"

namespace voxmere::util {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ClosesWhenLastSenderIsGoneAfterDraining) {
  auto [sender, receiver] = make_channel<int>();
  {
    Sender<int> copy = sender;
    EXPECT_TRUE(copy.send(1));
  }
  EXPECT_TRUE(sender.send(2));
  RecvStatus status;
  EXPECT_FALSE(receiver.recv_for(0ms, &status) == std::nullopt);
  EXPECT_EQ(status, RecvStatus::Value);
  { Sender<int> gone = std::move(sender); }
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.recv_for(10ms, &status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::Closed);
}

TEST(ChannelTest, SendAfterReceiverIsGoneIsDropped) {
  auto [sender, receiver] = make_channel<int>();
  { Receiver<int> gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
  RecvStatus status;
  auto [s2, r2] = make_channel<int>();
  EXPECT_EQ(r2.recv_for(20ms, &status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::Timeout);
}

TEST(ThreadHelper, NamesAreCutToFifteenBytes) {
  EXPECT_EQ(thread_name_for_os("speech-meeting-tap-supervisor"), "speech-meeting-");
  EXPECT_EQ(thread_name_for_os("speech-capture"), "speech-capture");
  // Never inside a UTF-8 sequence: the two-byte letter at bytes 14-15 is dropped whole.
  EXPECT_EQ(thread_name_for_os("abcdefghijklmn\xc3\xa9xyz"), "abcdefghijklmn");
}

TEST(ThreadHelper, EscapedExceptionIsReportedAndBoundedJoinDetaches) {
  auto failing = spawn_thread("failing", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(failing);
  std::string message;
  EXPECT_FALSE(failing->join(&message));
  EXPECT_EQ(message, "boom");

  std::atomic<bool> release{false};
  auto slow = spawn_thread("slow", [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->join_for(30ms));
  release = true;
  auto quick = spawn_thread("quick", [] {});
  ASSERT_TRUE(quick);
  bool panicked = true;
  EXPECT_TRUE(quick->join_for(2000ms, &panicked));
  EXPECT_FALSE(panicked);
  std::this_thread::sleep_for(20ms);  // let the detached thread see `release` before it goes out of scope
}

TEST(LineText, TrimAndUtf8) {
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
