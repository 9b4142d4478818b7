// Level arithmetic, the level ticker and the two bridges between the captures and the pipelines.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "meeting/levels.h"

namespace voxmere::meeting::levels {
namespace {

using namespace std::chrono_literals;

std::vector<float> at_level(float rms) { return std::vector<float>(160, rms); }

TEST(MeetingLevels, TheTickTakesTheLoudestChunkSinceTheLastOne) {
  SystemLevelSlot slot{0};
  for (float level : {0.1f, 0.4f, 0.2f}) raise_level(slot, chunk_level(at_level(level)));
  raise_level(slot, chunk_level({}));  // empty: level 0
  std::vector<float> broken = at_level(0.9f);
  broken[3] = std::numeric_limits<float>::quiet_NaN();
  raise_level(slot, chunk_level(broken));  // not finite: ignored
  audio::set_latest_rms(0.25f);
  audio::MIC_CALLBACKS.store(7);
  const nlohmann::json event = audio_level_event(slot);
  EXPECT_EQ(event.dump(), nlohmann::json::parse(R"({"event":"audio-level","micCallbacks":7,"rms":0.25,"systemRms":)" +
                                                nlohmann::json(static_cast<double>(chunk_level(at_level(0.4f)))).dump() +
                                                "}")
                              .dump());
  EXPECT_EQ(audio_level_event(slot)["systemRms"], 0.0);  // taken at the tick before
  audio::set_latest_rms(std::numeric_limits<float>::infinity());
  EXPECT_TRUE(audio_level_event(slot)["rms"].is_null());
  audio::set_latest_rms(0.0f);
}

TEST(MeetingLevels, TickerSendsUntilItsStopFlag) {
  auto [events, rx] = util::make_channel<std::string>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<SystemLevelSlot>(0);
  auto ticker = spawn_audio_level_ticker(events, stop, slot);
  ASSERT_TRUE(ticker.has_value());
  auto first = rx.recv_for(60s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(nlohmann::json::parse(*first)["event"], "audio-level");
  EXPECT_TRUE(rx.recv_for(60s).has_value());
  stop->store(true);
  ASSERT_TRUE(ticker->join_for(60s));
  while (rx.try_recv()) {
  }
  EXPECT_FALSE(rx.recv_for(300ms).has_value());
}

TEST(MeetingLevels, BridgesForwardInOrderAndEndWithTheirInput) {
  auto [mic_tx, mic_rx] = util::make_channel<audio::AudioChunk>();
  auto [me_tx, me_rx] = util::make_channel<audio::AudioChunk>();
  auto mic_bridge = spawn_mic_bridge(audio::AudioChunk{{1.0f}, 48000}, std::move(mic_rx), std::move(me_tx));
  ASSERT_TRUE(mic_bridge.has_value());
  mic_tx.send(audio::AudioChunk{{2.0f}, 44100});
  { auto closing = std::move(mic_tx); }
  for (float expected : {1.0f, 2.0f}) {
    auto chunk = me_rx.recv_for(60s);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->samples, std::vector<float>{expected});
  }
  EXPECT_TRUE(mic_bridge->join_for(60s));

  auto slot = std::make_shared<SystemLevelSlot>(0);
  auto [tap_tx, tap_rx] = util::make_channel<audio::AudioChunk>();
  auto [them_tx, them_rx] = util::make_channel<audio::AudioChunk>();
  auto system_bridge = spawn_system_audio_bridge(std::move(tap_rx), std::move(them_tx), slot);
  ASSERT_TRUE(system_bridge.has_value());
  tap_tx.send(audio::AudioChunk{at_level(0.5f), 48000});
  auto chunk = them_rx.recv_for(60s);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->samples, at_level(0.5f));
  EXPECT_EQ(chunk->sample_rate, 48000u);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(slot->load()), 0.5f);
  // The pipeline gone: the next chunk's send fails and the bridge ends.
  { auto gone = std::move(them_rx); }
  tap_tx.send(audio::AudioChunk{at_level(0.1f), 48000});
  EXPECT_TRUE(system_bridge->join_for(60s));
}

// The system bridge places the tap's audio against the recording's start: a stream's first chunk
// goes at its capture time, audio captured before the start is dropped, and a rebuilt stream that
// comes back later gets silence for the gap.
TEST(MeetingLevels, TheSystemBridgePlacesEachTapStreamByItsCaptureTime) {
  const auto start = std::chrono::steady_clock::time_point(100s);
  auto slot = std::make_shared<SystemLevelSlot>(0);
  auto [tap_tx, tap_rx] = util::make_channel<audio::AudioChunk>();
  auto [them_tx, them_rx] = util::make_channel<audio::AudioChunk>();
  auto bridge = spawn_system_audio_bridge(std::move(tap_rx), std::move(them_tx), slot, start);
  ASSERT_TRUE(bridge.has_value());
  auto chunk_of = [](float value, std::size_t frames, std::chrono::milliseconds at, bool first) {
    return audio::AudioChunk{std::vector<float>(frames, value), 16000, std::chrono::steady_clock::time_point(100s) + at,
                             first};
  };
  // Captured 20 ms before the start, 50 ms long: its first 320 frames are dropped.
  tap_tx.send(chunk_of(0.5f, 800, -20ms, true));
  tap_tx.send(chunk_of(0.25f, 160, 31ms, false));  // follows on (1 ms of jitter)
  // A rebuilt tap whose first audio was captured at 200 ms: 160 ms of silence first.
  tap_tx.send(chunk_of(0.125f, 160, 200ms, true));
  // Silence the supervisor made follows on.
  tap_tx.send(audio::AudioChunk{std::vector<float>(160, 0.0f), 16000});
  { auto closing = std::move(tap_tx); }
  std::vector<std::pair<std::size_t, float>> got;
  while (auto chunk = them_rx.recv_for(60s)) got.emplace_back(chunk->samples.size(), chunk->samples.front());
  EXPECT_EQ(got, (std::vector<std::pair<std::size_t, float>>{
                     {480, 0.5f}, {160, 0.25f}, {2560, 0.0f}, {160, 0.125f}, {160, 0.0f}}));
  EXPECT_TRUE(bridge->join_for(60s));
}

}  // namespace
}  // namespace voxmere::meeting::levels
