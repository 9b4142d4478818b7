// A service killed at chosen moments of a meeting, against the private PulseAudio daemon: whatever
// moment it ends at, a re-transcription in a fresh service turns every spooled sample into the
// folder's audio files and leaves the folder open to a new recording. Moments that must be exact are
// reached with the fault-injection preload's hold, which signals when the service stands there.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/recovery.h"
#include "meeting/spool.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using meeting::transcript::Channel;
namespace spool = meeting::spool;

constexpr const char* kDevice = "Crash_Mic";
constexpr const char* kFeed = "crashfeed";

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class PulseMeetingCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERE_REQUIRE_PULSE();
    sink_ = std::make_unique<pulse::ScopedModule>(
        "module-null-sink", std::vector<std::string>{std::string("sink_name=") + kFeed, "format=float32le",
                                                     "rate=16000", "channels=1",
                                                     "sink_properties=device.description=Crash_Feed"});
    mic_ = std::make_unique<pulse::ScopedModule>(
        "module-remap-source",
        std::vector<std::string>{"source_name=crashmic", std::string("master=") + kFeed + ".monitor", "channels=1",
                                 std::string("source_properties=device.description=") + kDevice});
    ASSERT_TRUE(sink_->loaded() && mic_->loaded());
    keepalive_ = std::make_unique<pulse::Child>(std::vector<std::string>{
        "pacat", "-p", "-d", kFeed, "--latency-msec=50", "--raw", "--format=float32le", "--rate=16000",
        "--channels=1", "/dev/zero"});
    install_recording_models(dir_ / "models");
  }
  void TearDown() override {
    if (service_) {
      service_->close_stdin();
      service_->wait();
    }
    keepalive_.reset();
    mic_.reset();
    sink_.reset();
  }

  void launch(std::vector<std::string> env) {
    service_ = ServiceProcess::service(dir_ / "models", std::move(env));
    ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  }
  json request(const json& r, std::chrono::milliseconds timeout = 60s) {
    service_->send(r);
    auto answer = service_->response(r["id"], timeout, &seen_);
    EXPECT_TRUE(answer.has_value()) << r.dump();
    return answer.value_or(json());
  }
  json ok(const json& r) {
    auto answer = request(r);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }
  json start_request(const std::string& recording, const fs::path& dir) {
    return json{{"id", "start-" + recording}, {"type", "start-meeting-recording"}, {"recordingId", recording},
                {"dir", dir.string()},        {"keepAudio", true},                 {"inputDevice", kDevice}};
  }

  TempDir dir_;
  std::unique_ptr<pulse::ScopedModule> sink_;
  std::unique_ptr<pulse::ScopedModule> mic_;
  std::unique_ptr<pulse::Child> keepalive_;
  std::unique_ptr<ServiceProcess> service_;
  std::vector<json> seen_;
};

TEST_F(PulseMeetingCrash, EverySpooledSampleIsRecoveredWhateverMomentTheServiceEnded) {
  struct Moment {
    const char* name;
    const char* hold;  // the open the service is held at when killed; none: mid-meeting, at any time
    bool stop;         // a stop was sent before the kill
  };
  const Moment moments[] = {
      {"while recording", nullptr, false},
      {"while the system audio opens its first segment", "/spool/them/000000.wav.tmp", false},
      {"while the stop writes the microphone's file", "/audio/me.wav.tmp", true},
      {"while the stop writes the mix", "/audio/mixed.wav.tmp", true},
  };
  int round = 0;
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    const std::string id = "crash" + std::to_string(++round);
    const fs::path rec = dir_ / id;
    const fs::path hold = dir_ / (id + ".hold");
    const fs::path held = dir_ / (id + ".held");
    std::vector<std::string> env;
    if (m.hold) {
      std::ofstream(hold).put('x');
      env = {std::string("LD_PRELOAD=") + VOXMERE_FAULT_INJECT,
             "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
             std::string("VOXMERE_FAULT_HOLD_MATCH=") + m.hold, "VOXMERE_FAULT_HOLD_WHILE=" + hold.string(),
             "VOXMERE_FAULT_HOLD_SIGNAL=" + held.string()};
    }
    launch(env);
    seen_.clear();
    ok(start_request(id, rec));
    // A second of the microphone has reached its first segment.
    const fs::path first = spool::segment_path(rec, Channel::Me, 0);
    ASSERT_TRUE(pulse::wait_until([&] { return size_of(first) >= 44 + 32000; }, 60s));
    if (m.stop) service_->send(json{{"id", "stop"}, {"type", "stop-meeting-recording"}, {"recordingId", id}});
    if (m.hold) {
      ASSERT_TRUE(pulse::wait_until([&] { return fs::exists(held); }, 60s)) << service_->stderr_text();
    }
    service_->kill_now();
    fs::remove(hold);

    std::vector<float> spooled[2];
    for (Channel channel : {Channel::Me, Channel::Them}) {
      auto samples = spool::concat_segments_to_samples(spool::list_existing_segments(rec, channel));
      ASSERT_TRUE(samples) << samples.error().message;
      spooled[channel == Channel::Me] = std::move(*samples);
    }
    ASSERT_GE(spooled[1].size(), 16000u);

    launch({});
    auto answer = request(
        json{{"id", "re"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", id}, {"dir", rec.string()}});
    ASSERT_EQ(answer["ok"], true) << answer.dump() << service_->stderr_text();
    EXPECT_FALSE(answer["result"].contains("skippedSegments")) << answer.dump();
    for (Channel channel : {Channel::Me, Channel::Them}) {
      const auto& there = spooled[channel == Channel::Me];
      const fs::path file = spool::final_audio_path(rec, channel);
      if (there.empty() && !fs::exists(file)) continue;  // that channel spooled nothing before the end
      auto recovered = spool::read_wav_samples(file);
      ASSERT_TRUE(recovered) << file;
      EXPECT_EQ(recovered->size(), there.size()) << file;
      EXPECT_TRUE(*recovered == there) << file;
    }
    auto mixed = spool::read_wav_samples(rec / "audio" / "mixed.wav");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->size(), std::max(spooled[0].size(), spooled[1].size()));
    EXPECT_FALSE(fs::exists(rec / "spool"));
    // No temporary file of the killed stop is mistaken for audio, and the folder records again.
    ok(start_request(id + "-next", rec));
    ok(json{{"id", "stop-next"}, {"type", "stop-meeting-recording"}, {"recordingId", id + "-next"}});
    service_->close_stdin();
    service_->wait();
    service_.reset();
  }
}

}  // namespace
}  // namespace voxmere::testing
