// A whole meeting on the scripted microphone with a dictation in its middle: the live pipeline
// skips the spans the dictation covers, the stop hands them to the deferred pass, and the final
// transcript holds both in time order.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/admission.h"
#include "meeting/folder/dir_claim.h"
#include "meeting/meeting.h"
#include "meeting/spool/writer.h"
#include "support.h"
#include "support/fake_input_facility.h"

namespace {
using namespace after_test;
using namespace std::chrono_literals;
using voxmere::testing::TempDir;
namespace fake = voxmere::testing::fake_audio;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A dictation as the pipelines see it, for as long as it lives.
struct Dictation {
  Dictation() { voxmere::engine::admission::INTERACTIVE_SESSIONS.fetch_add(1); }
  ~Dictation() { end(); }
  void end() {
    if (live) voxmere::engine::admission::INTERACTIVE_SESSIONS.fetch_sub(1);
    live = false;
  }
  bool live = true;
};

// Whole seconds of audio, so every part fills whole pipeline batches.
void pad_to_second(std::vector<float>& audio) { audio.resize((audio.size() + 15999) / 16000 * 16000, 0.0f); }

TEST(MeetingWithDictation, SkippedSpanIsTranscribedAfterTheStop) {
  TempDir models, work;
  install_models(models.path());
  const fs::path dir = work / "meeting";
  auto mic = std::make_shared<fake::FakeDevice>("Mic", voxmere::audio::facility::InputConfig{1, 16000, voxmere::audio::facility::SampleFormat::F32, {}});
  fake::ScopedFakeHost host({mic}, mic);

  // Live before the dictation, skipped during it, live again after.
  std::vector<float> live_part;
  silence(live_part, 1.0);
  const std::size_t live_plateau = speak(live_part, kWorld);
  silence(live_part, 2.5);
  pad_to_second(live_part);
  std::vector<float> skipped_part;
  silence(skipped_part, 0.7);
  const std::size_t skipped_plateau = live_part.size() + speak(skipped_part, kHello);
  silence(skipped_part, 1.2);
  pad_to_second(skipped_part);
  std::vector<float> tail(2 * 16000, 0.0f);

  auto state = std::make_shared<voxmere::meeting::MeetingState>();
  Events events;
  voxmere::meeting::StartOptions options{"m1", dir, true, voxmere::models::ModelId::ParakeetV2, std::nullopt,
                                         models.path()};
  ASSERT_TRUE(state->reserve_start("m1", dir));
  std::atomic<bool> feeding{true};
  std::shared_ptr<fake::FakeStreamControl> stream;
  // The microphone must deliver before the start returns; feed silence until the test takes over.
  std::atomic<std::size_t> lead_samples{0};
  std::thread keep_alive([&] {
    while (feeding) {
      auto streams = mic->streams();
      if (!streams.empty() && streams.back()->deliver_f32(std::vector<float>(160, 0.0f))) lead_samples += 160;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto started = state->start_recording_reserved(options, events.sender);
  feeding = false;
  keep_alive.join();
  ASSERT_TRUE(started) << started.error().message;
  stream = mic->streams().back();
  // From here on the microphone calls back as a live device does, with empty buffers that add no
  // audio: a loaded machine that takes seconds to transcribe must not have the capture rebuild the
  // stream as stalled under the test (its chunks would then go to a discarded stream).
  std::atomic<bool> beating{true};
  std::thread heartbeat([&] {
    while (beating) {
      stream->deliver_f32({});
      std::this_thread::sleep_for(10ms);
    }
  });
  struct StopHeartbeat {
    std::atomic<bool>& beating;
    std::thread& thread;
    ~StopHeartbeat() {
      beating = false;
      thread.join();
    }
  } stop_heartbeat{beating, heartbeat};
  const fs::path segment = voxmere::meeting::spool::segment_path(dir, voxmere::meeting::transcript::Channel::Me, 0);
  // What the pipeline has spooled so far, in samples (the header is kept valid after every append).
  auto spooled = [&] {
    std::error_code ec;
    const auto size = fs::file_size(segment, ec);
    return ec || size < 44 ? 0 : (size - 44) / 2;
  };
  auto deliver = [&](const std::vector<float>& part) {
    for (std::size_t at = 0; at < part.size(); at += 1600) {
      ASSERT_TRUE(stream->deliver_f32(std::vector<float>(part.begin() + at, part.begin() + std::min(part.size(), at + 1600))));
    }
  };
  // The silence fed during the start comes first in the recording.
  const std::uint64_t lead = lead_samples / 16;
  deliver(live_part);
  ASSERT_TRUE(eventually([&] { return read_text(dir / "transcript.jsonl").find("world world world") != std::string::npos; }, 300s))
      << read_text(dir / "transcript.jsonl");
  const std::uint64_t before_dictation = spooled();
  Dictation dictation;
  deliver(skipped_part);
  // Every whole batch of the skipped part is spooled (a last partial batch waits for more input).
  ASSERT_TRUE(eventually([&] { return spooled() + 16000 >= before_dictation + skipped_part.size(); }, 300s));
  dictation.end();
  deliver(tail);

  auto stopped = state->stop_recording("m1", events.sender);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(stopped->pending_transcription);
  // The pass sends "transcribing" and then "idle", and deletes the spool.
  std::vector<std::string> sent;
  ASSERT_TRUE(eventually([&] {
    for (auto& line : events.drain()) sent.push_back(line);
    return !sent.empty() && sent.back() == state_event("m1", "idle");
  }, 300s)) << ::testing::PrintToString(sent);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), state_event("m1", "transcribing")), 1);
  EXPECT_FALSE(fs::exists(dir / "spool"));
  auto chunks = voxmere::meeting::read_jsonl_chunks(dir);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 2u) << read_text(dir / "transcript.jsonl");
  EXPECT_EQ((*chunks)[0].text, "world world world");
  EXPECT_EQ((*chunks)[1].text, "Hello");
  EXPECT_LT((*chunks)[0].start_ms, (*chunks)[1].start_ms);
  // Times are recording times: each plateau at its place in the parts after the start's silence.
  EXPECT_GE((*chunks)[0].start_ms + 100, live_plateau / 16 + lead);
  EXPECT_LE((*chunks)[0].start_ms, live_plateau / 16 + lead + 300);
  EXPECT_GE((*chunks)[1].start_ms + 100, skipped_plateau / 16 + lead);
  EXPECT_LE((*chunks)[1].start_ms, skipped_plateau / 16 + lead + 300);
  EXPECT_TRUE(fs::exists(dir / "audio" / "me.wav"));
  EXPECT_EQ(read_text(dir / "transcript.md"), voxmere::meeting::transcript::render_markdown(*chunks));
}

}  // namespace

namespace {

TEST(MeetingWithDictation, ANewRecordingIntoABusyDirectoryIsRefused) {
  TempDir work;
  auto claim = voxmere::meeting::DirClaim::acquire(work / "meeting");
  ASSERT_TRUE(claim);
  voxmere::meeting::MeetingState state;
  auto refused = state.reserve_start("m2", work / "meeting");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "busy");
  claim->release();
  EXPECT_TRUE(state.reserve_start("m2", work / "meeting"));
}

}  // namespace
