// System audio in a meeting recording, against the private PulseAudio daemon: what the computer
// plays becomes the "them" channel (its level events and audio/them.wav), and the tap's supervisor
// rebuilds on a forced stall (once per process), on "rearm-meeting-capture", on a killed stream and
// on a new default sink.
#include <pulse/pulseaudio.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// RMS of a 16-bit mono WAV file's samples.
double wav_rms(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto data = bytes.find("data");
  if (data == std::string::npos || data + 8 > bytes.size()) return -1;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2, ++count) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    sum += (v / 32768.0) * (v / 32768.0);
  }
  return count ? std::sqrt(sum / count) : 0.0;
}

// Index of the service's tap stream on the server, if there is one.
std::optional<std::uint32_t> tap_stream() {
  auto out = pulse::pactl({"list", "source-outputs"}).out;
  std::size_t pos = 0;
  while ((pos = out.find("Source Output #", pos)) != std::string::npos) {
    auto start = pos + 15;
    auto next = out.find("Source Output #", start);
    auto block = out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (block.find("media.name = \"QuillvaneMeetingTap\"") != std::string::npos)
      return static_cast<std::uint32_t>(std::stoul(out.substr(start, out.find('\n', start) - start)));
    pos = start;
  }
  return std::nullopt;
}


std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The service with the generated model selected and the voice-activity model in place; the
// microphone is the daemon's default source.
class PulseMeetingSystemAudio : public ::testing::Test {
 protected:
  void SetUp() override { VOXMERE_REQUIRE_PULSE(); }
  void launch(std::vector<std::string> env = {}) {
    const fs::path models = dir_ / "models";
    install_recording_models(models);
    service_ = ServiceProcess::service(models, std::move(env));
    auto selected = request(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    ASSERT_EQ(selected["ok"], true) << selected.dump();
  }
  void TearDown() override {
    if (service_) {
      service_->close_stdin();
      service_->wait();
    }
  }
  json request(const json& r, std::chrono::milliseconds timeout = 60s) {
    service_->send(r);
    auto answer = service_->response(r["id"], timeout, &seen_);
    EXPECT_TRUE(answer) << r.dump();
    return answer.value_or(json());
  }
  // Starts recording `id`; returns its "systemAudio" status.
  std::string start(const std::string& id) {
    auto answer = request(json{{"id", "start-" + id},
                               {"type", "start-meeting-recording"},
                               {"recordingId", id},
                               {"dir", (dir_ / id).string()},
                               {"keepAudio", true}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    auto is_recording = [&](const json& line) {
      return line.value("event", "") == "meeting-recording-state" && line.value("state", "") == "recording" &&
             line.value("recordingId", "") == id;
    };
    for (const auto& line : seen_)
      if (is_recording(line)) return line.value("systemAudio", "");
    // The event is queued before the response, but the response is written directly and may come first.
    auto event = service_->read_until(is_recording, 120s, &seen_);
    return event ? event->value("systemAudio", "") : "";
  }
  json stop(const std::string& id) {
    auto answer = request(json{{"id", "stop-" + id}, {"type", "stop-meeting-recording"}, {"recordingId", id}}, 90s);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }
  std::filesystem::path wav(const std::string& name, double seconds) {
    auto path = dir_ / name;
    pulse::write_tone_wav(path, 48000, {1, 1}, 440.0, 0.5, seconds);
    return path;
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
  std::vector<json> seen_;
};

TEST_F(PulseMeetingSystemAudio, WhatTheComputerPlaysIsTheThemChannel) {
  launch();
  ASSERT_EQ(start("r1"), "ok");
  ASSERT_TRUE(pulse::wait_until([] { return tap_stream().has_value(); }, 120s));
  auto tone = pulse::play(wav("tone.wav", 2.0), "speakers");
  auto loud = service_->read_until(
      [](const json& line) {
        return line.value("event", "") == "audio-level" && line["systemRms"].is_number() &&
               line["systemRms"].get<double>() > 0.1;
      },
      120s);
  EXPECT_TRUE(loud) << "systemRms above 0.1 while the tone plays";
  tone->wait(120s);
  auto result = stop("r1");
  const fs::path them = dir_ / "r1" / "audio" / "them.wav";
  ASSERT_TRUE(fs::exists(them)) << result.dump();
  EXPECT_GT(wav_rms(them), 0.05);
  EXPECT_NE(service_->stderr_text().find("[speech] system-audio capture stopped"), std::string::npos);
}

TEST_F(PulseMeetingSystemAudio, AForcedStallRebuildsOncePerProcessAndRearmRebuildsOnRequest) {
  launch({"QUILLVANE_TAP_FORCE_STALL_ONCE=1"});
  const std::string forced =
      "[speech] system-audio tap forced stall (QUILLVANE_TAP_FORCE_STALL_ONCE debug hook); tearing down and rebuilding";
  ASSERT_EQ(start("r1"), "ok");
  EXPECT_TRUE(service_->wait_stderr(forced, 120s));
  stop("r1");
  ASSERT_EQ(start("r2"), "ok");
  auto rearm = request(json{{"id", "rearm"}, {"type", "rearm-meeting-capture"}, {"recordingId", "r2"}});
  EXPECT_EQ(rearm, (json{{"id", "rearm"}, {"ok", true}, {"result", nullptr}}));
  EXPECT_TRUE(service_->wait_stderr(
      "[speech] system-audio tap rebuild requested (e.g. system resume); tearing down and rebuilding", 120s));
  stop("r2");
  EXPECT_EQ(occurrences(service_->stderr_text(), forced), 1u);
}

TEST_F(PulseMeetingSystemAudio, AKilledTapStreamIsRebuiltAfterTheStallAndANewDefaultSinkIsFollowed) {
  launch({"QUILLVANE_TAP_LOG_RUNNING_STATE=1"});  // each poll's view of the output, for a failure's log
  ASSERT_EQ(start("r1"), "ok");
  std::optional<std::uint32_t> stream;
  ASSERT_TRUE(pulse::wait_until([&] { return (stream = tap_stream()).has_value(); }, 120s));
  // Long enough that the sink still runs when the 6 s without callbacks are over on a slow machine.
  auto tone = pulse::play(wav("long.wav", 120.0), "speakers");
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(pulse::kill_source_output(*stream));
  EXPECT_TRUE(service_->wait_stderr(
      "[speech] system-audio tap stalled (no IOProc callbacks while audio is playing); tearing down", 120s))
      << service_->stderr_text() << pulse::server_log_tail();
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 5s);  // the stall needs 6 s without callbacks
  EXPECT_TRUE(pulse::wait_until([&] { return tap_stream().has_value() && tap_stream() != stream; }, 120s));
  tone->stop();

  pulse::ScopedModule other("module-null-sink",
                            {"sink_name=speakers2", "rate=48000", "channels=2",
                             "sink_properties=device.description=Other_Speakers"});
  ASSERT_TRUE(other.loaded());
  struct Restore {
    ~Restore() { pulse::pactl({"set-default-sink", "speakers"}); }
  } restore;
  pulse::pactl({"set-default-sink", "speakers2"});
  EXPECT_TRUE(service_->wait_stderr("[speech] system-audio tap default output changed; tearing down", 120s));
  pulse::pactl({"set-default-sink", "speakers"});
  EXPECT_TRUE(pulse::wait_until(
      [&] { return occurrences(service_->stderr_text(), "system-audio tap default output changed") >= 2; }, 120s));
  stop("r1");
}

}  // namespace
}  // namespace voxmere::testing
