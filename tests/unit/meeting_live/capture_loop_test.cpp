// The meeting microphone on the scripted facility: first-chunk start, retries while a device is
// missing, rebuilds after stalls, stream errors and rebuild requests, and reconnects on one channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "audio/startup.h"
#include "meeting/mic_start.h"
#include "support/fake_input_facility.h"

namespace voxmere {
namespace {

using namespace std::chrono_literals;
using namespace testing::fake_audio;
using Clock = std::chrono::steady_clock;

std::shared_ptr<FakeDevice> feeding_mic(const std::string& name = "Mic", std::uint32_t rate = 48000) {
  auto mic = std::make_shared<FakeDevice>(name, config(2, rate));
  StreamScript script;
  script.auto_feed = 0.25f;
  mic->set_script(script);
  return mic;
}

// Takes every chunk that is queued now.
std::size_t drain(audio::ChunkReceiver& rx) {
  std::size_t n = 0;
  while (rx.try_recv()) ++n;
  return n;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(MeetingMicStart, FirstChunkOpensTheCaptureAtTheDeviceRate) {
  auto mic = feeding_mic();
  ScopedFakeHost host({mic}, mic);
  ::testing::internal::CaptureStderr();
  auto opened = meeting::mic_start::open(std::nullopt, 3000ms);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->first_chunk.sample_rate, 48000u);
  EXPECT_EQ(opened->first_chunk.samples.size(), 480u);  // stereo down-mixed to mono
  EXPECT_FLOAT_EQ(opened->first_chunk.samples[0], 0.25f);
  EXPECT_TRUE(opened->receiver.recv_for(60s).has_value());
  opened->handle.shutdown();
  // The callback counts a chunk after its send, so the receiver may wake first; the shutdown takes the
  // sender slot the callback holds while it counts, so from here on the first chunk has been counted.
  EXPECT_GE(audio::MIC_CALLBACKS.load(), 1u);
  EXPECT_EQ(audio::latest_rms(), 0.0f);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* stage : {"resolve-device-config", "build-stream", "play-stream"}) {
    EXPECT_NE(err.find(std::string("meeting mic startup stage=") + stage + " state=begin elapsedMs=0"),
              std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(std::string("stage=") + stage + " state=complete elapsedMs=\\d+")))
        << err;
  }
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(meeting mic capture stream \(re\)built at 48000 Hz in \d+ms)")));
}

// Every way an attempt can fail is retried once a second with the failed stage's message, and the
// start gives up after its two waits with "microphone-start-timeout".
TEST(MeetingMicStart, FailedAttemptsRetryEverySecondUntilTheStartTimesOut) {
  struct Case {
    const char* what;
    std::optional<std::string> name;  // the device the start asks for
    SampleFormat format;
    StreamScript script;
    const char* failed_stage;
    const char* message;
  };
  StreamScript build_fails;
  build_fails.build_error = "no such port";
  StreamScript play_fails;
  play_fails.play_error = "device busy";
  const Case cases[] = {
      {"missing device", "USB Headset", SampleFormat::F32, {}, "resolve-device-config",
       "Input device 'USB Headset' not found"},
      {"refused format", std::nullopt, SampleFormat::I32, {}, "build-stream", "Unsupported sample format: I32"},
      {"build failure", std::nullopt, SampleFormat::F32, build_fails, "build-stream",
       "Failed to build meeting mic input stream: no such port"},
      {"start failure", std::nullopt, SampleFormat::F32, play_fails, "play-stream",
       "Failed to start meeting mic stream playback: device busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto mic = std::make_shared<FakeDevice>("Mic", config(1, 16000, c.format));
    mic->set_script(c.script);
    ScopedFakeHost host({mic}, mic);
    ::testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    auto opened = meeting::mic_start::open(c.name, 1500ms);
    const auto took = Clock::now() - t0;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, "microphone-start-timeout");
    EXPECT_EQ(opened.error().message, "The microphone did not start. Check your input device and try recording again.");
    EXPECT_LT(took, 10s);
    EXPECT_NE(err.find(std::string("stage=") + c.failed_stage + " state=failed elapsedMs="), std::string::npos) << err;
    const std::string retry = std::string("meeting mic capture (re)build failed, retrying in 1000ms: ") + c.message;
    // Two waits of 1.5 s, each seeing an attempt at once and one after a second.
    EXPECT_GE(count(err, retry), 4) << err;
    EXPECT_EQ(err.find("(re)built at"), std::string::npos) << err;
  }
}

TEST(MeetingMicCapture, ADevicePluggedInWhileRetryingIsPickedUpWithinTheCycle) {
  auto mic = feeding_mic("Headset");
  auto hosts = std::make_shared<FakeHost>(std::vector<std::shared_ptr<Device>>{}, nullptr);
  audio::facility::set_default_host(hosts);
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  ::testing::internal::CaptureStderr();
  auto handle = audio::startup::spawn_stream("Headset", tx);
  ASSERT_TRUE(handle.has_value());
  std::this_thread::sleep_for(1500ms);
  audio::facility::set_default_host(std::make_shared<FakeHost>(std::vector<std::shared_ptr<Device>>{mic}, mic));
  EXPECT_TRUE(rx.recv_for(60s).has_value());
  handle->shutdown();
  audio::facility::set_default_host(nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(stream \(re\)built at 48000 Hz in (\d+)ms)"))) << err;
  EXPECT_GE(std::stoi(m[1]), 1500);  // counted from the cycle's start, failed attempts included
}

// A stream that stops calling back is rebuilt after 3 s; one that reports an error, or a rebuild
// request, is rebuilt at once; callbacks whose chunks are dropped still count as alive.
TEST(MeetingMicCapture, StallsErrorsAndRequestsRebuildTheStream) {
  auto mic = std::make_shared<FakeDevice>("Mic", config(1, 16000));
  ScopedFakeHost host({mic}, mic);
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  ::testing::internal::CaptureStderr();
  auto handle = audio::startup::spawn_stream(std::nullopt, tx);
  ASSERT_TRUE(handle.has_value());

  // Silent stream: stalled after 3 whole seconds.
  auto first = mic->wait_playing(1);
  ASSERT_TRUE(first);
  const auto t0 = Clock::now();
  auto second = mic->wait_playing(2, 60s);
  ASSERT_TRUE(second);
  EXPECT_GE(Clock::now() - t0, 2900ms);
  EXPECT_TRUE(first->discarded());

  // Stream error: rebuilt within a poll, no wake-up needed.
  ASSERT_TRUE(second->fail("device unplugged"));
  auto third = mic->wait_playing(3, 2500ms);  // before a stall (3 s) could rebuild it
  ASSERT_TRUE(third);
  EXPECT_TRUE(second->discarded());

  // Rebuild request.
  handle->request_rebuild();
  auto fourth = mic->wait_playing(4, 2500ms);
  ASSERT_TRUE(fourth);

  // Chunks that nobody receives: callbacks go on, so the stream is not stalled.
  { auto gone = std::move(rx); }
  for (int i = 0; i < 40; ++i) {
    fourth->deliver_constant(0.1f, 160);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(mic->builds(), 4u);
  handle->shutdown();
  EXPECT_TRUE(fourth->discarded());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("meeting mic capture stalled (no callbacks for 3000ms); rebuilding"), std::string::npos) << err;
  EXPECT_NE(err.find("(meeting mic): device unplugged"), std::string::npos) << err;
  EXPECT_NE(err.find("meeting mic capture rebuild requested; rebuilding"), std::string::npos) << err;
}

// A rearm can come while the stream is being built: the new stream may already deliver (the start's
// first chunk) before the build is done. That request still gets a rebuild of its own.
TEST(MeetingMicCapture, ARebuildRequestedWhileTheStreamIsBuiltIsNotLost) {
  auto mic = feeding_mic();
  ScopedFakeHost host({mic}, mic);
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  ::testing::internal::CaptureStderr();
  auto handle = audio::startup::spawn_stream(std::nullopt, tx);
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(mic->wait_playing(1, 120s));
  std::atomic<bool> raised{false};
  StreamScript script;
  script.auto_feed = 0.25f;
  script.on_play = [&] {
    if (!raised.exchange(true)) handle->request_rebuild();
  };
  mic->set_script(script);
  handle->request_rebuild();
  EXPECT_TRUE(mic->wait_playing(3, 120s));
  EXPECT_TRUE(raised.load());
  handle->shutdown();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(count(err, "meeting mic capture rebuild requested; rebuilding"), 2) << err;
}

TEST(MeetingMicCapture, StopDuringTheRetryWaitEndsTheThreadQuickly) {
  ScopedFakeHost host({}, nullptr);
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  ::testing::internal::CaptureStderr();
  auto handle = audio::startup::spawn_stream(std::nullopt, tx);
  ASSERT_TRUE(handle.has_value());
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  handle->shutdown();
  EXPECT_LT(Clock::now() - t0, 950ms);  // well inside the 1 s retry wait
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("retrying in 1000ms: No default input device available"), std::string::npos) << err;
  EXPECT_EQ(err.find("did not stop"), std::string::npos) << err;
  EXPECT_FALSE(rx.recv_for(100ms).has_value());  // closed: the slot's sender went with the stop
}

TEST(MeetingMicCapture, ReconnectRestartsOnTheSameChannelUntilTheCaptureIsShutDown) {
  auto mic = feeding_mic();
  ScopedFakeHost host({mic}, mic);
  ::testing::internal::CaptureStderr();
  auto opened = meeting::mic_start::open(std::nullopt, 3000ms);
  ASSERT_TRUE(opened.has_value());
  auto& handle = opened->handle;
  for (std::size_t round = 2; round <= 3; ++round) {
    auto old_stream = mic->streams().back();
    ASSERT_TRUE(handle.reconnect(std::nullopt).has_value());
    auto fresh = mic->wait_playing(round);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(old_stream->discarded());
    drain(opened->receiver);
    EXPECT_TRUE(opened->receiver.recv_for(60s).has_value());  // the new stream feeds the old receiver
  }
  handle.shutdown();
  drain(opened->receiver);
  util::RecvStatus status = util::RecvStatus::Value;
  EXPECT_FALSE(opened->receiver.recv_for(1s, &status).has_value());
  EXPECT_EQ(status, util::RecvStatus::Closed);  // the slot's sender went with the shutdown
  auto refused = handle.reconnect(std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "audioError");
  EXPECT_EQ(refused.error().message, "The microphone is no longer recording");
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace voxmere
