// A service killed at chosen moments of a meeting, against each private sound server: whatever
// moment it ends at, a re-transcription in a fresh service turns every spooled sample into the
// folder's audio files and leaves the folder open to a new recording. Moments that must be exact are
// reached with the fault-injection preload's hold, which signals when the service stands there.
#include <algorithm>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/spool/reader.h"
#include "meeting/spool/recovery.h"
#include "meeting/spool/writer.h"
#include "support/meeting_fixture.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using meeting::transcript::Channel;
namespace spool = meeting::spool;

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The meeting fixture's microphone and service; each moment starts a service of its own.
class PulseMeetingCrash : public MeetingFixture {};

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
      env = preload_faults({std::string("VOXMERE_FAULT_HOLD_MATCH=") + m.hold,
                            "VOXMERE_FAULT_HOLD_WHILE=" + hold.string(), "VOXMERE_FAULT_HOLD_SIGNAL=" + held.string()});
    }
    restart_service(env);
    ok(start_request(id, rec, true));
    // A second of the microphone has reached its first segment.
    const fs::path first = spool::segment_path(rec, Channel::Me, 0);
    ASSERT_TRUE(pulse::wait_until([&] { return size_of(first) >= 44 + 32000; }, 60s));
    // And the system audio has spooled its first samples, unless its first segment is the one held:
    // a kill between a segment's header and its first samples leaves a segment without audio, which
    // the recovery rightly names as skipped.
    if (!m.hold || std::string_view(m.hold).find("/spool/them/") == std::string_view::npos) {
      const fs::path them_first = spool::segment_path(rec, Channel::Them, 0);
      ASSERT_TRUE(pulse::wait_until([&] { return size_of(them_first) > 44; }, 60s));
    }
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

    restart_service({});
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
    ok(start_request(id + "-next", rec, true));
    ok(json{{"id", "stop-next"}, {"type", "stop-meeting-recording"}, {"recordingId", id + "-next"}});
  }
}

}  // namespace
}  // namespace voxmere::testing
