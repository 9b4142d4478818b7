// The recording holds every sample the sound server delivered, in order, on one timeline: seeded
// noise played into the 16 kHz microphone and the computer's output is captured beside the service
// by parec from the same sources, and each 0.1 s window of me.wav and them.wav is found in those
// references to the sample. A stretch inserted or dropped that the reference lacks moves a window
// off where the one before it put it.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/meeting_fixture.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using MeetingRecording = MeetingFixture;

constexpr std::size_t kWindow = 1600;  // 0.1 s at 16 kHz
constexpr std::size_t kProbe = 32;     // samples of a window compared with the reference

fs::path seeded_noise(const fs::path& path, unsigned seed, double seconds) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> amplitude(-0.5f, 0.5f);
  std::vector<float> noise(static_cast<std::size_t>(seconds * 16000));
  for (float& s : noise) s = amplitude(random);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(noise.data()), static_cast<std::streamsize>(noise.size() * 4));
  return path;
}

// The spool's 16-bit mono WAV as floats.
std::vector<float> wav_samples(const fs::path& wav) {
  const std::string bytes = read_text(wav);
  std::vector<float> out;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                             (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32767.0f);
  }
  return out;
}

// A reference capture of `source`, as raw 16 kHz floats into `path`, until the object goes (or the
// source does).
std::unique_ptr<pulse::Child> reference(const std::string& source, const fs::path& path) {
  auto child = std::make_unique<pulse::Child>(
      std::vector<std::string>{"parec", "-d", source, "--raw", "--format=float32le", "--rate=16000", "--channels=1",
                               "--latency-msec=100", path.string()},
      SIGINT);
  return child;
}
bool grows(const fs::path& path) {
  return pulse::wait_until([&] { return fs::exists(path) && fs::file_size(path) > 16000; }, 120s);
}

// What a walk of a recording's windows through its references found.
struct Walk {
  std::size_t windows = 0;  // windows of noise in the recording
  std::size_t located = 0;
  std::int64_t inserted = 0, dropped = 0;  // samples, against the reference
  std::int64_t largest_offset = 0;         // the largest |reference position - recording position|
  std::string breaks;                      // where the recording left the reference's order
};

bool matches(const std::vector<float>& rec, std::size_t r, const std::vector<float>& ref, std::int64_t f) {
  if (f < 0 || static_cast<std::size_t>(f) + kProbe > ref.size()) return false;
  for (std::size_t k = 0; k < kProbe; ++k) {
    if (std::fabs(rec[r + k] - ref[static_cast<std::size_t>(f) + k]) > 2e-3f) return false;
  }
  return true;
}

// Each window of `rec` is looked for first where the last one put it, then anywhere in each
// reference; a window found in the same reference at another offset than the one before it is a
// stretch inserted (offset down) or dropped (offset up).
Walk walk(const std::vector<float>& rec, const std::vector<const std::vector<float>*>& refs) {
  Walk out;
  std::optional<std::size_t> ref_at;
  std::int64_t offset = 0;
  for (std::size_t r = 0; r + kWindow <= rec.size(); r += kWindow) {
    double energy = 0;
    for (std::size_t k = 0; k < kProbe; ++k) energy += rec[r + k] * rec[r + k];
    if (std::sqrt(energy / kProbe) < 0.1) continue;  // silence, not noise
    ++out.windows;
    std::optional<std::pair<std::size_t, std::int64_t>> found;
    if (ref_at && matches(rec, r, *refs[*ref_at], static_cast<std::int64_t>(r) + offset)) {
      found = {*ref_at, static_cast<std::int64_t>(r) + offset};
    }
    for (std::size_t i = 0; !found && i < refs.size(); ++i) {
      const auto& ref = *refs[i];
      for (std::size_t f = 0; f + kProbe <= ref.size(); ++f) {
        if (std::fabs(rec[r] - ref[f]) <= 2e-3f && matches(rec, r, ref, static_cast<std::int64_t>(f))) {
          found = {i, static_cast<std::int64_t>(f)};
          break;
        }
      }
    }
    if (!found) continue;
    ++out.located;
    const std::int64_t now_offset = found->second - static_cast<std::int64_t>(r);
    if (ref_at == found->first && now_offset != offset) {
      const std::int64_t step = now_offset - offset;
      (step > 0 ? out.dropped : out.inserted) += std::abs(step);
      out.breaks += fmt::format("  at {:.3f} s: {} {} samples\n", static_cast<double>(r) / 16000.0,
                                step > 0 ? "dropped" : "inserted", std::abs(step));
    }
    ref_at = found->first;
    offset = now_offset;
    out.largest_offset = std::max(out.largest_offset, std::abs(now_offset));
  }
  return out;
}

// The service's lines about where it placed its channels, for a failure's message.
std::string placement_log(const std::string& err) {
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("meeting mic") != std::string::npos || line.find("system audio") != std::string::npos ||
        line.find("system-audio") != std::string::npos)
      out += line + "\n";
  }
  return out;
}

// Noise into the microphone's feed, which is also the computer's output, with parec beside the
// service on both sources; then a microphone outage of 3 s (its gap logged and filled) and more
// noise on the rebuilt stream. Neither channel has a stretch inserted or dropped that its reference
// lacks, and one sound lies within 25 ms at one recording time in both.
TEST_F(MeetingRecording, TheRecordingHoldsEverySampleTheServerDelivered) {
  ASSERT_EQ(pulse::pactl({"set-default-sink", kFeed}).status, 0);
  struct RestoreSink {
    ~RestoreSink() { pulse::pactl({"set-default-sink", "speakers"}); }
  } restore;
  const auto noise_player = [](const fs::path& f32) {
    return std::vector<std::string>{"pacat", "-p", "-d", kFeed, "--latency-msec=40000", "--raw",
                                    "--format=float32le", "--rate=16000", "--channels=1", f32.string()};
  };
  const fs::path before = seeded_noise(dir_ / "before.f32", 50, 30.0);
  const fs::path after = seeded_noise(dir_ / "after.f32", 51, 10.0);
  const fs::path them_ref = dir_ / "them-ref.f32", me_ref_before = dir_ / "me-ref-1.f32",
                 me_ref_after = dir_ / "me-ref-2.f32";
  auto them_capture = reference(std::string(kFeed) + ".monitor", them_ref);
  auto me_capture = reference("meetmic", me_ref_before);
  ASSERT_TRUE(grows(them_ref) && grows(me_ref_before)) << pulse::server_log_tail();

  const fs::path rec = dir_ / "samples";
  start("samples", rec, true);
  ASSERT_FALSE(HasFailure()) << service_->stderr_text();
  {
    pulse::Child noise(noise_player(before));
    EXPECT_TRUE(noise.wait(120s).has_value());
  }
  mic_.reset();
  me_capture.reset();
  const auto unplugged = Clock::now();
  ASSERT_TRUE(service_->wait_stderr("retrying in 1000ms: Input device 'Meeting_Mic' not found", 120s))
      << service_->stderr_text();
  std::this_thread::sleep_until(unplugged + 3s);  // the length of the outage, not a wait for an event
  plug();
  ASSERT_TRUE(mic_->loaded());
  me_capture = reference("meetmic", me_ref_after);
  ASSERT_TRUE(grows(me_ref_after)) << pulse::server_log_tail();
  // The rebuilt stream delivers (its first audio placed) before the noise plays.
  const auto placements = [&] {
    const std::string err = service_->stderr_text();
    std::size_t count = 0;
    for (auto at = err.find("meeting mic stream placed at"); at != std::string::npos;
         at = err.find("meeting mic stream placed at", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(pulse::wait_until([&] { return placements() >= 2; }, 120s)) << service_->stderr_text();
  {
    pulse::Child noise(noise_player(after));
    EXPECT_TRUE(noise.wait(120s).has_value());
  }
  auto answer = stop("samples");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  me_capture.reset();
  them_capture.reset();

  const auto me = wav_samples(rec / "audio" / "me.wav"), them = wav_samples(rec / "audio" / "them.wav");
  const auto them_reference = read_f32(them_ref);
  const auto me_before = read_f32(me_ref_before), me_after = read_f32(me_ref_after);
  const std::string log = placement_log(service_->stderr_text());
  const Walk me_walk = walk(me, {&me_before, &me_after}), them_walk = walk(them, {&them_reference});
  // "me" found in "them": how far apart the channels hold one sound.
  const Walk between = walk(me, {&them});
  std::printf("me: %zu of %zu windows found, %lld samples inserted, %lld dropped\n", me_walk.located, me_walk.windows,
              static_cast<long long>(me_walk.inserted), static_cast<long long>(me_walk.dropped));
  std::printf("them: %zu of %zu windows found, %lld samples inserted, %lld dropped\n", them_walk.located,
              them_walk.windows, static_cast<long long>(them_walk.inserted), static_cast<long long>(them_walk.dropped));
  std::printf("largest channel offset %.1f ms\n", static_cast<double>(between.largest_offset) / 16.0);
  RecordProperty("me_inserted_samples", static_cast<int>(me_walk.inserted));
  RecordProperty("me_dropped_samples", static_cast<int>(me_walk.dropped));
  RecordProperty("them_inserted_samples", static_cast<int>(them_walk.inserted));
  RecordProperty("them_dropped_samples", static_cast<int>(them_walk.dropped));
  RecordProperty("largest_channel_offset_ms",
                 fmt::format("{:.1f}", static_cast<double>(between.largest_offset) / 16.0));

  // 40 s of noise in 0.1 s windows, all of it found but for windows a noise edge cuts.
  EXPECT_GE(me_walk.windows, 395u);
  EXPECT_GE(me_walk.located + 4, me_walk.windows) << log;
  EXPECT_GE(them_walk.windows, 395u);
  EXPECT_GE(them_walk.located + 4, them_walk.windows) << log;
  EXPECT_EQ(me_walk.breaks, "") << log;
  EXPECT_EQ(them_walk.breaks, "") << log;
  EXPECT_LE(between.largest_offset, 400) << between.breaks << log;
  // The outage was filled, and said so.
  EXPECT_NE(log.find("meeting mic: "), std::string::npos) << log;
  EXPECT_NE(log.find("of silence filled an outage"), std::string::npos) << log;
}

}  // namespace
}  // namespace voxmere::testing
