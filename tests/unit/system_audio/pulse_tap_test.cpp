// The tap on a real sound server (the suite's private PulseAudio daemon): what is played into the
// default sink arrives as mono chunks; a killed stream, a new default sink and a suspended sink are
// handled; no server and a refused client give the documented outcomes; and stopping or rebuilding
// while audio flows never calls back into released state (run under AddressSanitizer).
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "support/process.h"
#include "support/pulse.h"
#include "system_audio/permission.h"
#include "system_audio/pulse_platform.h"
#include "system_audio/tap.h"

namespace voxmere::system_audio {
namespace {

using namespace std::chrono_literals;
namespace pulse = voxmere::testing::pulse;

// Runs the tap on the daemon with its log lines collected.
class TapRun {
 public:
  // Runs the tap on the pulse platform with the forced first stall and running-state logging both
  // off. Log lines arrive through the callback and are stored under `mutex_`, and any start error
  // is passed back unchanged.
  tl::expected<void, SystemAudioError> start() {
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    rx_ = std::move(rx);
    SupervisorEnv env;
    env.platform = make_pulse_platform();
    env.force_stall_once = false;
    env.log_running_state = false;
    env.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    auto handle = start_capture_on(std::move(tx), env);
    if (!handle) return tl::make_unexpected(handle.error());
    handle_ = std::move(*handle);
    return {};
  }
  SystemAudioCaptureHandle& handle() { return handle_; }

  // Counts log lines that contain `needle` anywhere, so a count of 2 for "(re)built at" means two
  // builds.
  std::size_t count(const std::string& needle) {
    std::lock_guard lock(mutex_);
    return std::count_if(log_.begin(), log_.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
  }
  bool wait_count(const std::string& needle, std::size_t n, std::chrono::milliseconds timeout) {
    return pulse::wait_until([&] { return count(needle) >= n; }, timeout);
  }
  std::string log_text() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    return all;
  }

  // Chunks that arrive during `duration`.
  std::vector<audio::AudioChunk> collect(std::chrono::milliseconds duration) {
    std::vector<audio::AudioChunk> chunks;
    const auto end = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
      if (auto chunk = rx_.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)))
        chunks.push_back(std::move(*chunk));
    return chunks;
  }
  // Throws away queued chunks so the next measurement sees only audio that arrives after this
  // point.
  void drain() {
    while (rx_.try_recv()) {
    }
  }
  // After stop: the channel must be closed once what is queued is read.
  bool closed_after_stop() {
    util::RecvStatus status = util::RecvStatus::Value;
    while (rx_.recv_for(5s, &status)) {
    }
    return status == util::RecvStatus::Closed;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
  util::Receiver<audio::AudioChunk> rx_;
  SystemAudioCaptureHandle handle_;
};

// Accumulates in double and returns 0 for an empty chunk instead of dividing by zero.
double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  return samples.empty() ? 0.0 : std::sqrt(sum / samples.size());
}

// The largest RMS over any chunk, and the number of frames.
std::pair<double, std::size_t> loudest(const std::vector<audio::AudioChunk>& chunks) {
  double best = 0;
  std::size_t frames = 0;
  for (const auto& c : chunks) {
    best = std::max(best, rms(c.samples));
    frames += c.samples.size();
  }
  return {best, frames};
}

// Indexes of the server's record streams that carry the tap's name.
std::vector<std::string> tap_streams() {
  auto out = pulse::pactl({"list", "source-outputs"}).out;
  std::vector<std::string> found;
  std::size_t pos = 0;
  while ((pos = out.find("Source Output #", pos)) != std::string::npos) {
    auto start = pos + 15;
    auto next = out.find("Source Output #", start);
    auto block = out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (block.find("media.name = \"QuillvaneMeetingTap\"") != std::string::npos)
      found.push_back(out.substr(start, out.find('\n', start) - start));
    pos = start;
  }
  return found;
}


// Tone files are 48 kHz with a 440 Hz sine at amplitude 0.5, multiplied by the gain given for each
// channel.
class PulseTap : public ::testing::Test {
 protected:
  void SetUp() override { VOXMERE_REQUIRE_PULSE(); }
  std::filesystem::path wav(const std::string& name, const std::vector<double>& gains, double seconds) {
    auto path = dir_.path() / name;
    pulse::write_tone_wav(path, 48000, gains, 440.0, 0.5, seconds);
    return path;
  }
  voxmere::testing::TempDir dir_;
};

TEST_F(PulseTap, WhatIsPlayedArrivesAsMonoChunksAtTheSinkRate) {
  TapRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.wait_count("system-audio tap (re)built at 48000 Hz", 1, 120s)) << run.log_text();
  EXPECT_EQ(tap_streams().size(), 1u);

  auto tone = pulse::play(wav("tone.wav", {1, 1}, 2.0), "speakers");
  auto [level, frames] = loudest(run.collect(2500ms));
  EXPECT_GT(level, 0.25) << "a 0.5 sine has RMS 0.35";
  EXPECT_GT(frames, 48000u);
  tone->wait(120s);

  // Left = -right: the down-mix to the mean cancels it.
  run.drain();
  auto opposed = pulse::play(wav("opposed.wav", {1, -1}, 1.5), "speakers");
  auto chunks = run.collect(2000ms);
  opposed->wait(120s);
  for (const auto& c : chunks) EXPECT_EQ(c.sample_rate, 48000u);
  EXPECT_LT(loudest(chunks).first, 1e-3);

  run.handle().stop();
  EXPECT_TRUE(run.closed_after_stop());
  EXPECT_TRUE(tap_streams().empty());
}

// The 12 s tone keeps the sink running after the stream is killed, so the missing callbacks count
// as a stall, and a second build is expected.
TEST_F(PulseTap, AKilledStreamIsRebuiltAfterTheStallWhileTheSinkRuns) {
  TapRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.wait_count("(re)built at", 1, 120s));
  auto streams = tap_streams();
  ASSERT_EQ(streams.size(), 1u);
  auto tone = pulse::play(wav("long.wav", {1, 1}, 12.0), "speakers");
  ASSERT_TRUE(pulse::kill_source_output(static_cast<std::uint32_t>(std::stoul(streams[0]))));
  EXPECT_TRUE(run.wait_count("system-audio tap stalled (no IOProc callbacks while audio is playing); tearing down", 1,
                             120s))
      << run.log_text();
  ASSERT_TRUE(run.wait_count("(re)built at 48000 Hz", 2, 120s)) << run.log_text();
  run.drain();
  EXPECT_GT(loudest(run.collect(1000ms)).first, 0.25);
  run.handle().stop();
  EXPECT_TRUE(run.closed_after_stop());
}

// `Restore` resets the default sink even when an ASSERT returns early. Switching back at the end
// must lead to a third build.
TEST_F(PulseTap, ANewDefaultSinkIsFollowed) {
  pulse::ScopedModule other("module-null-sink",
                            {"sink_name=speakers2", "rate=48000", "channels=2",
                             "sink_properties=device.description=Other_Speakers"});
  ASSERT_TRUE(other.loaded());
  struct Restore {
    ~Restore() { pulse::pactl({"set-default-sink", "speakers"}); }
  } restore;
  TapRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.wait_count("(re)built at", 1, 120s));
  pulse::pactl({"set-default-sink", "speakers2"});
  EXPECT_TRUE(run.wait_count("system-audio tap default output changed; tearing down", 1, 5s)) << run.log_text();
  ASSERT_TRUE(run.wait_count("(re)built at", 2, 120s)) << run.log_text();
  auto tone = pulse::play(wav("other.wav", {1, 1}, 1.5), "speakers2");
  run.drain();
  EXPECT_GT(loudest(run.collect(2000ms)).first, 0.25) << "what the new default sink plays";
  tone->wait(120s);
  pulse::pactl({"set-default-sink", "speakers"});
  EXPECT_TRUE(run.wait_count("(re)built at", 3, 120s)) << run.log_text();
  run.handle().stop();
  EXPECT_TRUE(run.closed_after_stop());
}

// The first 600 ms are dropped before measuring. The tolerance is 0.4 s of frames (19200). Padding
// must be pure zeros and must not set off a teardown.
TEST_F(PulseTap, ASuspendedSinkIsPaddedWithZerosByTheClock) {
  TapRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.wait_count("(re)built at 48000 Hz", 1, 120s));
  struct Resume {
    ~Resume() { pulse::pactl({"suspend-sink", "speakers", "0"}); }
  } resume;
  ASSERT_EQ(pulse::pactl({"suspend-sink", "speakers", "1"}).status, 0);
  run.collect(600ms);
  const auto begin = std::chrono::steady_clock::now();
  auto chunks = run.collect(3000ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  auto [level, frames] = loudest(chunks);
  EXPECT_EQ(level, 0.0);
  // Padding goes out at every 200 ms poll: allow a poll either way, and generous slack.
  EXPECT_NEAR(static_cast<double>(frames), seconds * 48000, 0.4 * 48000);
  EXPECT_EQ(run.count("tearing down"), 0u) << run.log_text();
  run.handle().stop();
}

// Points libpulse at another server for the life of the object.
class ScopedServer {
 public:
  explicit ScopedServer(const std::string& server, const std::string& cookie = "") {
    if (const char* old = std::getenv("PULSE_COOKIE")) cookie_ = old;
    setenv("PULSE_SERVER", server.c_str(), 1);
    if (!cookie.empty()) setenv("PULSE_COOKIE", cookie.c_str(), 1);
  }
  ~ScopedServer() {
    setenv("PULSE_SERVER", pulse::kServer, 1);
    if (cookie_)
      setenv("PULSE_COOKIE", cookie_->c_str(), 1);
    else
      unsetenv("PULSE_COOKIE");
  }

 private:
  std::optional<std::string> cookie_;
};

TEST_F(PulseTap, NoServerIsUnavailableAndARefusedClientIsDenied) {
  EXPECT_EQ(prime_permission(), Result<std::uint8_t>(0)) << "the daemon answers";
  {
    ScopedServer none("unix:" + (dir_.path() / "no-such-socket").string());
    auto start = start_capture(util::make_channel<audio::AudioChunk>().first);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().kind, SystemAudioError::Kind::Unavailable);
    EXPECT_EQ(start.error().message, kGateMessage);
    EXPECT_EQ(prime_permission(), Result<std::uint8_t>(2));
  }
  if (!pulse::server().refuses_clients) GTEST_SKIP() << pulse::server().kind << " takes every client: none to refuse";
  // A TCP listener that accepts no address without the right cookie.
  const auto cookie = dir_.path() / "cookie";
  const auto wrong = dir_.path() / "wrong-cookie";
  std::ofstream(cookie) << std::string(256, 'a');
  std::ofstream(wrong) << std::string(256, 'b');
  std::mt19937 random{std::random_device{}()};
  std::unique_ptr<pulse::ScopedModule> listener;
  int port = 0;
  for (int attempt = 0; attempt < 10 && !(listener && listener->loaded()); ++attempt) {
    port = 40000 + static_cast<int>(random() % 20000);
    listener = std::make_unique<pulse::ScopedModule>(
        "module-native-protocol-tcp",
        std::vector<std::string>{"port=" + std::to_string(port), "listen=127.0.0.1", "auth-anonymous=0",
                                 "auth-ip-acl=10.9.9.9", "auth-cookie-enabled=1", "auth-cookie=" + cookie.string()});
  }
  ASSERT_TRUE(listener && listener->loaded());
  ScopedServer refused("tcp:127.0.0.1:" + std::to_string(port), wrong.string());
  auto start = start_capture(util::make_channel<audio::AudioChunk>().first);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind, SystemAudioError::Kind::PermissionDenied);
  EXPECT_EQ(start.error().message.rfind("Failed to create process tap (likely missing access to the sound server", 0),
            0u)
      << start.error().message;
  EXPECT_EQ(prime_permission(), Result<std::uint8_t>(1));
}

// One 10 s tone plays through all six rounds, so each rebuild and stop takes place while callbacks
// are arriving. At the end no tap stream may be left on the server.
TEST_F(PulseTap, StopsAndRebuildsWhileAudioFlowsNeverCallBackIntoReleasedState) {
  auto tone = pulse::play(wav("steady.wav", {0.5, 0.5}, 10.0), "speakers");
  for (int round = 0; round < 6; ++round) {
    TapRun run;
    ASSERT_TRUE(run.start());
    ASSERT_FALSE(run.collect(100ms).empty());
    run.handle().request_rebuild();
    EXPECT_TRUE(run.wait_count("(re)built at", 2, 120s)) << run.log_text();
    run.collect(50ms);
    run.handle().stop();
    EXPECT_TRUE(run.closed_after_stop());
  }
  EXPECT_TRUE(tap_streams().empty());
}

}  // namespace
}  // namespace voxmere::system_audio
