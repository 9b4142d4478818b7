// A spool that no recording finished (a failed deferred pass, a service that ended mid-meeting):
// a re-transcription makes it the folder's audio first, and no new recording or import writes over it.
#include <map>

#include <gtest/gtest.h>

#include "meeting/meeting.h"
#include "meeting/postprocess/import.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/spool/leftover_spool.h"
#include "meeting/spool/output.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/writer.h"
#include "meeting/transcript/transcript.h"
#include "support.h"

namespace {
using namespace after_test;
using voxmere::meeting::postprocess::DeferredPassInput;
using voxmere::meeting::postprocess::retranscribe;
using voxmere::meeting::transcript::Channel;
using voxmere::models::ModelId;
using voxmere::testing::TempDir;
namespace spool = voxmere::meeting::spool;
namespace recovery = voxmere::meeting::recovery;

std::map<fs::path, std::string> spool_bytes(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (Channel channel : {Channel::Me, Channel::Them}) {
    for (const auto& segment : spool::list_existing_segments(dir, channel)) out[segment] = read_text(segment);
  }
  return out;
}

struct LeftoverSpool : ::testing::Test {
  void SetUp() override { install_models(models.path()); }
  voxmere::Result<voxmere::meeting::postprocess::RetranscribeResult> retranscribe_dir() {
    return retranscribe(dir.path(), "rec-9", models.path(), ModelId::ParakeetV2, events.sender);
  }
  // A meeting whose "me" channel says "Hello" at about 1.5 s and lasts `seconds` (past 60 s it has two
  // segments) and whose "them" channel is silent; returns the plateau's time in ms.
  std::uint64_t spool_meeting(double seconds = 5.0) {
    std::vector<float> me;
    silence(me, 1.0);
    const std::size_t at = speak(me, kHello);
    silence(me, seconds - static_cast<double>(me.size()) / 16000.0);
    me_samples = me;
    me_segments = spool_channel(dir.path(), Channel::Me, me);
    std::vector<float> them;
    silence(them, 3.0);
    them_samples = them;
    them_segments = spool_channel(dir.path(), Channel::Them, them);
    return at / 16;
  }
  // The samples of a WAV file in the spool's 16-bit resolution.
  static std::vector<float> stored(const std::vector<float>& samples) {
    std::vector<float> out;
    out.reserve(samples.size());
    for (float s : samples) out.push_back(spool::from_i16(spool::to_i16(s)));
    return out;
  }
  void expect_recovered(std::uint64_t plateau_ms) {
    auto me = spool::read_wav_samples(dir / "audio" / "me.wav");
    ASSERT_TRUE(me);
    EXPECT_EQ(*me, stored(me_samples));
    auto them = spool::read_wav_samples(dir / "audio" / "them.wav");
    ASSERT_TRUE(them);
    EXPECT_EQ(*them, stored(them_samples));
    auto mixed = spool::read_wav_samples(dir / "audio" / "mixed.wav");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->size(), me_samples.size());
    EXPECT_FALSE(fs::exists(dir / "spool"));
    auto chunks = voxmere::meeting::read_jsonl_chunks(dir.path());
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 1u) << read_text(dir / "transcript.jsonl");
    EXPECT_EQ((*chunks)[0].channel, Channel::Me);
    EXPECT_EQ((*chunks)[0].text, "Hello");
    EXPECT_GE((*chunks)[0].start_ms + 100, plateau_ms);
    EXPECT_LE((*chunks)[0].start_ms, plateau_ms + 200);
    EXPECT_EQ(read_text(dir / "transcript.md"), voxmere::meeting::transcript::render_markdown(*chunks));
  }

  TempDir models;
  TempDir dir;
  Events events;
  std::vector<float> me_samples, them_samples;
  std::vector<fs::path> me_segments, them_segments;
};

// The stop of a meeting with a dictation in it handed its spans to a pass that failed (its model was
// gone); the spool it kept, with or without the audio files the stop wrote, is what the
// re-transcription works from.
TEST_F(LeftoverSpool, ARetranscriptionRecoversTheSpoolOfAFailedDeferredPass) {
  struct Case {
    const char* name;
    bool kept_audio;  // the recording kept its audio: the stop wrote the channel files before the pass
  };
  for (const Case c : {Case{"audio not kept", false}, Case{"audio kept", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "audio");
    const std::uint64_t plateau = spool_meeting();
    put_file(dir / "transcript.jsonl", R"({"channel":"me","endMs":400,"startMs":300,"text":"live"})" "\n");
    if (c.kept_audio) {
      ASSERT_TRUE(spool::concat_segments(me_segments, dir / "audio" / "me.wav"));
      ASSERT_TRUE(spool::concat_segments(them_segments, dir / "audio" / "them.wav"));
    }
    DeferredPassInput pass{dir.path(), "rec-9", models.path(), me_segments, {{0, 4000}}, them_segments, {},
                           ModelId::ParakeetV3};
    run_deferred_span_pass(pass, events.sender);
    ASSERT_EQ(nlohmann::json::parse(events.drain().back())["state"], "error");
    ASSERT_TRUE(recovery::holds_unrecovered_spool(dir.path()));

    auto r = retranscribe_dir();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->transcript_empty);
    EXPECT_EQ(events.drain(), (std::vector<std::string>{state_event("rec-9", "transcribing"), state_event("rec-9", "idle")}));
    expect_recovered(plateau);
    EXPECT_FALSE(recovery::holds_unrecovered_spool(dir.path()));
  }
}

// A service that ended in the middle of a meeting left its spool and the live transcript only; all
// of its segments are joined.
TEST_F(LeftoverSpool, ARetranscriptionRecoversTheSpoolOfAnEndedService) {
  const std::uint64_t plateau = spool_meeting(61.0);
  ASSERT_EQ(me_segments.size(), 2u);
  put_file(dir / "transcript.jsonl", R"({"channel":"me","endMs":2000,"startMs":1400,"text":"Hello"})" "\n");
  auto r = retranscribe_dir();
  ASSERT_TRUE(r) << r.error().message;
  expect_recovered(plateau);
}

// When the salvage cannot make the audio files, the re-transcription says so instead of answering
// that there is no audio, and transcribes nothing.
TEST_F(LeftoverSpool, ASalvageThatMakesNoFileIsAnError) {
  spool_meeting();
  put_file(dir / "audio", "a file where the audio folder belongs");
  put_file(dir / "transcript.jsonl", R"({"channel":"me","endMs":400,"startMs":300,"text":"live"})" "\n");
  auto r = retranscribe_dir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "audioError");
  EXPECT_EQ(r.error().message.rfind("Could not recover the recording spooled in " + (dir / "spool").string(), 0), 0u)
      << r.error().message;
  EXPECT_TRUE(events.drain().empty());
  EXPECT_EQ(read_text(dir / "transcript.jsonl"), R"({"channel":"me","endMs":400,"startMs":300,"text":"live"})" "\n");
}

// A folder holding such a spool takes no new recording and no import; the spool stays byte for byte.
// An empty spool folder (nothing was spooled yet) holds nothing to recover.
TEST_F(LeftoverSpool, NewRecordingsAndImportsAreRefusedAndLeaveTheSpool) {
  fs::create_directories(dir / "spool" / "me");
  fs::create_directories(dir / "spool" / "them");
  EXPECT_FALSE(recovery::holds_unrecovered_spool(dir.path()));
  EXPECT_TRUE(recovery::refuse_unrecovered_spool(dir.path()));

  spool_meeting();
  const auto before = spool_bytes(dir.path());
  auto expect_refused = [&](const voxmere::TranscriptionError& error) {
    EXPECT_EQ(error.code, "busy");
    EXPECT_NE(error.message.find("holds an unrecovered recording in " + (dir / "spool").string()), std::string::npos)
        << error.message;
  };
  auto refused = recovery::refuse_unrecovered_spool(dir.path());
  ASSERT_FALSE(refused);
  expect_refused(refused.error());

  voxmere::meeting::MeetingState meeting;
  auto reserved = meeting.reserve_start("rec-10", dir.path());
  ASSERT_FALSE(reserved);
  expect_refused(reserved.error());

  std::vector<float> talk;
  silence(talk, 1.0);
  write_wav16(dir / "talk.wav", talk);
  auto imported = voxmere::meeting::import::import_recording(dir / "talk.wav", dir.path(), "imp", models.path(),
                                                             ModelId::ParakeetV2, events.sender);
  ASSERT_FALSE(imported);
  expect_refused(imported.error());
  EXPECT_FALSE(fs::exists(dir / "audio"));
  EXPECT_EQ(spool_bytes(dir.path()), before);
  EXPECT_TRUE(events.drain().empty());

  // Once recovered, the folder takes a recording again.
  ASSERT_TRUE(retranscribe_dir());
  EXPECT_TRUE(meeting.reserve_start("rec-10", dir.path()));
}

}  // namespace
