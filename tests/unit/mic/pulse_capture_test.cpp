// Capture and microphone-use scans against the private sound server: levels of real streams, a
// source that goes away, lookups, an absent server, and what counts as another program recording.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "mic_detection/mic_detection.h"
#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

using namespace std::chrono_literals;

// Takes the buffer's mutex so the count never races with the capture side appending samples; a
// size read without the lock could see a vector in mid-growth.
std::size_t buffered(audio::SharedSampleBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  return buffer.samples.size();
}

// Returns a copy made under the lock, so the checks that follow work on a fixed set of samples
// while capture may still be appending.
std::vector<float> snapshot(audio::SharedSampleBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  return buffer.samples;
}

// Root mean square of the count samples starting at from; the caller must make sure from + count
// fits in v, and a count of zero divides by zero. A sine of amplitude 0.5 gives 0.5 / sqrt(2),
// about 0.354.
double rms(const std::vector<float>& v, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(count));
}

TEST(PulseCapture, StereoToneArrivesAsMonoAtTheSourceRateWithTheExpectedLevel) {
  VOXMERE_REQUIRE_PULSE();
  pulse::StereoMic mic("tonefeed", "tonemic", "Tone_Mic");
  ASSERT_TRUE(mic.loaded());
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<double> gains;
    double expected_rms;  // of (left + right) / 2 for a 0.5 sine
    double tolerance;
  };
  // Averaging equal channels leaves the tone as it was, about 0.354 RMS; opposite channels cancel
  // to silence in the mono mix, so that case gets a much tighter tolerance.
  const std::vector<Case> cases{
      {"left = right", {1.0, 1.0}, 0.5 / std::sqrt(2.0), 0.02},
      {"left = -right", {1.0, -1.0}, 0.0, 0.002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto wav = dir / "tone.wav";
    // The 0.5 matches the amplitude the expected RMS assumes, and the 2.0 matches the two seconds
    // that cap the lower bound on the sample count.
    pulse::write_tone_wav(wav, 48000, c.gains, 440.0, 0.5, 2.0);
    auto buffer = std::make_shared<audio::SharedSampleBuffer>();
    // The device is named by the description given to StereoMic, not by the server's source name.
    auto started = audio::start_capture("Tone_Mic", buffer);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->sample_rate, 48000u);
    // Data flows (silence) before the tone starts.
    ASSERT_TRUE(pulse::wait_until([&] { return buffered(*buffer) > 0; }, 120s));
    auto begin = std::chrono::steady_clock::now();
    // Samples already in the buffer are subtracted later, so that only what arrived after playback
    // began is counted.
    std::size_t before = buffered(*buffer);
    auto player = pulse::play(wav, "tonefeed");
    ASSERT_EQ(player->wait(120s), 0);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Gives the end of the tone time to reach the buffer before the stream is stopped.
    std::this_thread::sleep_for(200ms);
    started->handle.stop();
    auto samples = snapshot(*buffer);
    std::size_t during = samples.size() - before;
    // About one mono sample per stereo frame at 48 kHz (playback ran for `elapsed` seconds).
    EXPECT_GT(static_cast<double>(during), 0.8 * 48000 * std::min(elapsed, 2.0));
    EXPECT_LT(static_cast<double>(during), 1.3 * 48000 * (elapsed + 0.5));
    // Measure one second from the middle of the tone (it starts within the window after `before`).
    std::size_t start = before;
    // For a tone, the onset is the first sample above 0.05. The cancelled case never rises that
    // high, so it starts half a second after the playback mark instead.
    if (c.expected_rms > 0) {
      while (start < samples.size() && std::fabs(samples[start]) < 0.05f) ++start;
    } else {
      start = before + 24000;
    }
    // 24000 samples (half a second) are skipped past the onset and 48000 (one second) are
    // measured, so 72000 must exist; this also keeps rms from reading past the end.
    ASSERT_GE(samples.size(), start + 72000) << "captured " << samples.size();
    EXPECT_NEAR(rms(samples, start + 24000, 48000), c.expected_rms, c.tolerance);
  }
}

TEST(PulseCapture, ASourceThatGoesAwayReachesTheErrorPathAndStopStaysPrompt) {
  VOXMERE_REQUIRE_PULSE();
  TempDir dir;
  auto sine = std::make_unique<pulse::ToneSource>("sinemic", "Sine_Mic", dir.path());
  ASSERT_TRUE(sine->loaded());
  auto buffer = std::make_shared<audio::SharedSampleBuffer>();
  ::testing::internal::CaptureStderr();
  auto started = audio::start_capture("Sine_Mic", buffer);
  ASSERT_TRUE(started) << started.error().message;
  // Waiting for real signal ensures the stream is fed by the tone source before that source is
  // removed.
  ASSERT_TRUE(pulse::wait_until([&] { return audio::latest_rms() > 0.1f; }, 120s));
  sine.reset();  // unplugged
  std::this_thread::sleep_for(500ms);
  // Two counts 300 ms apart must match; any growth would mean the stream was carried over to
  // another source.
  std::size_t after_unplug = buffered(*buffer);
  std::this_thread::sleep_for(300ms);
  // The stream did not move to another source: nothing more arrives.
  EXPECT_EQ(buffered(*buffer), after_unplug);
  started->handle.shutdown();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[speech] Audio input stream error: "), std::string::npos) << err;
  EXPECT_EQ(err.find("detaching"), std::string::npos) << err;
  // After shutdown the level reads zero rather than the last level heard from the lost source.
  EXPECT_EQ(audio::latest_rms(), 0.0f);
}

TEST(PulseCapture, LookupsOnTheServerAndAnAbsentServer) {
  VOXMERE_REQUIRE_PULSE();
  auto list = audio::list_input_devices();
  ASSERT_TRUE(list) << list.error().message;
  // Exactly one device is listed, because the speakers' monitor is not an input. Its id is the
  // description, not the source name.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, pulse::kMicDescription);
  EXPECT_TRUE((*list)[0].is_default);

  auto resolved = audio::resolve_input_device_and_config(std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->config.channels, 1);
  // Some servers resample the source, so where the rate is not kept, either 48 kHz or 16 kHz is
  // accepted.
  if (pulse::server().source_keeps_its_rate) {
    EXPECT_EQ(resolved->config.sample_rate, 48000u);
  } else {
    EXPECT_TRUE(resolved->config.sample_rate == 48000u || resolved->config.sample_rate == 16000u)
        << resolved->config.sample_rate;
  }
  EXPECT_EQ(resolved->config.format, audio::facility::SampleFormat::F32);
  auto missing = audio::resolve_input_device_and_config("virtmic");  // the server's name is not the id
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Input device 'virtmic' not found");
  // A monitor (what the computer plays) is not an input device, not even as the default.
  pulse::set_default_source("speakers.monitor");
  auto no_default = audio::resolve_input_device_and_config(std::nullopt);
  // The default is put back before any assertion, so a failed ASSERT does not leave the server
  // with a monitor as its default.
  pulse::set_default_source(pulse::kMicSource);
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().message, "No default input device available");

  std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  TempDir nowhere;
  // Points the client at a socket path inside an empty directory, where no server listens.
  setenv("PULSE_SERVER", ("unix:" + (nowhere / "native").string()).c_str(), 1);
  auto refused = audio::list_input_devices();
  // With no server, capture without a named device reports the missing default rather than the
  // connection failure.
  auto no_device = audio::start_capture(std::nullopt, std::make_shared<audio::SharedSampleBuffer>());
  auto named = audio::resolve_input_device_and_config("Virtual_Microphone");
  // The environment is restored before the assertions, for the same reason the default source was.
  setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to enumerate input devices: Connection refused");
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().message, "No default input device available");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "Device enumeration failed: Connection refused");
}

// A server that accepts connections and never answers.
TEST(PulseServerWedged, EveryQueryEndsWithATimeoutErrorInsteadOfHanging) {
  // The socket is bound and listening but never accepts, so clients connect into the backlog and
  // get no reply; each query must give up on its own time-out.
  VOXMERE_REQUIRE_PULSE();
  TempDir dir;
  auto path = (dir / "native").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  auto list = audio::list_input_devices();
  auto named = audio::resolve_input_device_and_config("Virtual_Microphone");
  // The microphone-use scan also has to return, reporting nobody recording, instead of blocking on
  // the silent server.
  bool someone_records = mic_detection::scan_running(static_cast<long>(getpid()));
  setenv("PULSE_SERVER", saved.c_str(), 1);
  close(fd);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "Failed to enumerate input devices: Timeout");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "Device enumeration failed: Timeout");
  EXPECT_FALSE(someone_records);
}

// pactl's short listing prints one line per source output, so counting newlines counts the
// streams.
std::size_t source_output_count() {
  auto r = pulse::pactl({"list", "short", "source-outputs"});
  return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
}

TEST(PulseDetection, OtherRecordersOfAMicrophoneCountButMonitorsAndOurOwnStreamsDoNot) {
  VOXMERE_REQUIRE_PULSE();
  const long self = static_cast<long>(getpid());
  // Only the remap module's own stream reads from the microphone at this point, and it does not
  // count as a recorder.
  EXPECT_FALSE(mic_detection::scan_running(self));  // only the remap module's own stream

  {
    auto recorder = pulse::record(pulse::kMicSource);
    EXPECT_TRUE(pulse::wait_until([&] { return mic_detection::scan_running(self); }, 120s));
  }
  // Once the recorder's scope ends, the scan must fall back to false.
  EXPECT_TRUE(pulse::wait_until([&] { return !mic_detection::scan_running(self); }, 120s));

  {
    // Waiting for the count to grow proves the monitor recording really exists before checking
    // that it is not counted.
    std::size_t baseline = source_output_count();
    auto screen_recorder = pulse::record("speakers.monitor");
    ASSERT_TRUE(pulse::wait_until([&] { return source_output_count() > baseline; }, 120s));
    EXPECT_FALSE(mic_detection::scan_running(self));
  }

  auto buffer = std::make_shared<audio::SharedSampleBuffer>();
  auto ours = audio::start_capture(std::nullopt, buffer);
  ASSERT_TRUE(ours) << ours.error().message;
  ASSERT_TRUE(pulse::wait_until([&] { return buffered(*buffer) > 0; }, 120s));
  EXPECT_FALSE(mic_detection::scan_running(self));
  // The same scan with a process id that is not ours does count our stream, so our stream is
  // excluded only by its pid.
  EXPECT_TRUE(mic_detection::scan_running(self + 1000000));  // seen, and left out only by its process id
  ours->handle.stop();
}

}  // namespace
}  // namespace voxmere::testing
