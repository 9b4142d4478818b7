// Re-transcription of a kept recording with the real runtime, the generated model and the real
// Silero VAD: which files are read, what replaces the transcript, and the events around it.
#include <gtest/gtest.h>

#include "fixtures/https_server.h"
#include "meeting/folder/dir_claim.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/transcript/transcript.h"
#include "support.h"

namespace {
using namespace after_test;
using voxmere::meeting::transcript::Channel;
using voxmere::meeting::transcript::TranscriptChunk;
using voxmere::meeting::postprocess::retranscribe;
using voxmere::models::ModelId;
using voxmere::testing::TempDir;

// Each test gets its own models folder with the models installed in SetUp, its own meeting folder,
// and an Events sink that collects the state events the re-transcription sends.
struct Retranscribe : ::testing::Test {
  void SetUp() override { install_models(models.path()); }
  voxmere::Result<voxmere::meeting::postprocess::RetranscribeResult> run() {
    // Every run uses the id "rec-1", so the expected events are built from that id.
    return retranscribe(dir.path(), "rec-1", models.path(), ModelId::ParakeetV2, events.sender);
  }
  fs::path audio(const std::string& name) const { return dir / "audio" / name; }
  std::string md() const { return read_text(dir / "transcript.md"); }

  TempDir models;
  TempDir dir;
  Events events;
};

// A channel file: a sentence with `value` starting `lead` seconds in; returns the plateau's time in ms.
std::uint64_t channel_file(const fs::path& path, double lead, float value) {
  std::vector<float> audio;
  silence(audio, lead);
  const std::size_t at = speak(audio, value);
  silence(audio, 1.5);
  write_wav16(path, audio);
  return at / 16;
}

void expect_near_plateau(const TranscriptChunk& chunk, std::uint64_t plateau_ms) {
  // Written as start + 100 >= plateau rather than start >= plateau - 100 so an unsigned plateau
  // under 100 ms cannot wrap; the chunk may start up to 100 ms before and 200 ms after the
  // plateau.
  EXPECT_GE(chunk.start_ms + 100, plateau_ms) << chunk.start_ms;
  EXPECT_LE(chunk.start_ms, plateau_ms + 200) << chunk.start_ms;
  EXPECT_GE(chunk.end_ms, chunk.start_ms);
}

TEST_F(Retranscribe, WithoutKeptAudioRefusesAndSendsNothing) {
  // An audio folder with no WAV in it counts as no kept audio.
  fs::create_directories(dir / "audio");
  put_file(dir / "transcript.jsonl", "kept\n");
  auto r = run();
  ASSERT_FALSE(r);
  // The refusal comes before any event, and neither transcript file is touched or created.
  EXPECT_EQ(r.error(), voxmere::TranscriptionError::no_audio("No kept audio to retranscribe from"));
  EXPECT_TRUE(events.drain().empty());
  EXPECT_EQ(read_text(dir / "transcript.jsonl"), "kept\n");
  EXPECT_FALSE(fs::exists(dir / "transcript.md"));
}

TEST_F(Retranscribe, ReadsTheChannelFilesElseTheMix) {
  struct Case {
    bool me, them, mixed;
    std::vector<Channel> want;  // in time order
    std::string labels;
  };
  // The mix is present in every case, yet it yields a chunk only when neither channel file exists;
  // with either channel file the mix is ignored.
  const Case cases[] = {
      {true, true, true, {Channel::Me, Channel::Them}, "Me Them"},
      {true, false, true, {Channel::Me}, "Me"},
      {false, true, true, {Channel::Them}, "Them"},
      {false, false, true, {Channel::Audio}, "Audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    // Clears the previous case's files so each case sees only the files it names.
    fs::remove_all(dir / "audio");
    // me speaks first with "Hello", them later with "world ...", the mix later still with "Hello".
    std::uint64_t me_ms = 0, them_ms = 0, mixed_ms = 0;
    if (c.me) me_ms = channel_file(audio("me.wav"), 0.8, kHello);
    if (c.them) them_ms = channel_file(audio("them.wav"), 4.5, kWorld);
    if (c.mixed) mixed_ms = channel_file(audio("mixed.wav"), 2.0, kHello);
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->transcript_path, (dir / "transcript.md").string());
    EXPECT_FALSE(r->transcript_empty);
    auto chunks = voxmere::meeting::read_jsonl_chunks(dir.path());
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), c.want.size());
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const TranscriptChunk& chunk = (*chunks)[i];
      EXPECT_EQ(chunk.channel, c.want[i]);
      switch (chunk.channel) {
        case Channel::Me: EXPECT_EQ(chunk.text, "Hello"); expect_near_plateau(chunk, me_ms); break;
        case Channel::Them: EXPECT_EQ(chunk.text, "world world world"); expect_near_plateau(chunk, them_ms); break;
        case Channel::Audio: EXPECT_EQ(chunk.text, "Hello"); expect_near_plateau(chunk, mixed_ms); break;
      }
    }
    EXPECT_EQ(md(), voxmere::meeting::transcript::render_markdown(*chunks));
    if (c.want == std::vector<Channel>{Channel::Audio}) {
      // A transcript read from the mix labels its lines "Audio" in the Markdown.
      EXPECT_NE(md().find("] Audio: Hello\n"), std::string::npos);
    }
    // Draining each iteration checks that every run sends exactly "transcribing" then "idle".
    EXPECT_EQ(events.drain(), (std::vector<std::string>{state_event("rec-1", "transcribing"), state_event("rec-1", "idle")}));
  }
}

// The old chunks are out of time order and hold text no new pass produces, so a merged or appended
// file would be caught.
TEST_F(Retranscribe, ReplacesTheWholeOldTranscriptAndSortsAcrossChannels) {
  // Appended live: them first, then me; one old chunk the new pass will not find again.
  put_file(dir / "transcript.jsonl",
                               R"({"channel":"them","endMs":9100,"startMs":9000,"text":"old them"})" "\n"
                               R"({"channel":"me","endMs":100,"startMs":50,"text":"old me"})" "\n");
  put_file(dir / "transcript.md", "old\n");
  // me: two sentences around them's one, so the sorted file interleaves the channels.
  std::vector<float> me;
  silence(me, 0.5);
  const std::size_t first = speak(me, kHello);
  // The second "Hello" lands after them's sentence at 4.0 s, so sorting by start time must put
  // them between the two me chunks.
  silence(me, 4.0);
  const std::size_t second = speak(me, kHello);
  silence(me, 1.5);
  write_wav16(audio("me.wav"), me);
  const std::uint64_t them_ms = channel_file(audio("them.wav"), 4.0, kWorld);

  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  auto chunks = voxmere::meeting::read_jsonl_chunks(dir.path());
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].channel, Channel::Me);
  expect_near_plateau((*chunks)[0], first / 16);
  EXPECT_EQ((*chunks)[1].channel, Channel::Them);
  expect_near_plateau((*chunks)[1], them_ms);
  EXPECT_EQ((*chunks)[2].channel, Channel::Me);
  expect_near_plateau((*chunks)[2], second / 16);
  // No old line survives, not even "old me" at 50 ms, which would sort first if kept.
  EXPECT_EQ(read_text(dir / "transcript.jsonl").find("old"), std::string::npos);
  EXPECT_EQ(md().find("old"), std::string::npos);
  // Nothing of the temporary files stays beside them.
  std::vector<std::string> names;
  // Only these three entries may remain, so any temporary file left by the replacement fails the
  // test.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"audio", "transcript.jsonl", "transcript.md"}));
}

TEST_F(Retranscribe, SilenceGivesEmptyFilesAndTheEmptyFlag) {
  put_file(dir / "transcript.jsonl", R"({"channel":"me","endMs":1,"startMs":0,"text":"x"})" "\n");
  std::vector<float> quiet;
  silence(quiet, 3.0);
  write_wav16(audio("mixed.wav"), quiet);
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  // Silence still replaces both files, leaving them present and empty, and sets the empty flag.
  EXPECT_TRUE(r->transcript_empty);
  EXPECT_TRUE(fs::exists(dir / "transcript.jsonl"));
  EXPECT_EQ(read_text(dir / "transcript.jsonl"), "");
  EXPECT_EQ(md(), "");
}

TEST_F(Retranscribe, FailuresSendErrorAndLeaveTheTranscript) {
  channel_file(audio("me.wav"), 0.5, kHello);
  put_file(dir / "transcript.md", "before\n");
  // transcript.jsonl cannot be replaced when a folder holds its name.
  fs::create_directories(dir / "transcript.jsonl" / "inside");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "audioError");
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the tail carries the
  // system's error text.
  EXPECT_EQ(r.error().message.rfind("Failed to write " + (dir / "transcript.jsonl").string() + ": ", 0), 0u)
      << r.error().message;
  // The Markdown is left as it was, and the events end with "error" carrying the same message as
  // the result.
  EXPECT_EQ(md(), "before\n");
  EXPECT_EQ(events.drain(), (std::vector<std::string>{state_event("rec-1", "transcribing"),
                                                       state_event("rec-1", "error", r.error().message)}));

  // A kept file that is no WAV at all.
  fs::remove_all(dir / "transcript.jsonl");
  // Garbage bytes under a channel file's name fail when opened, and no transcript is written at
  // all.
  put_file(audio("me.wav"), "not a wav file at all");
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "audioError");
  EXPECT_EQ(r.error().message.rfind("Failed to open " + audio("me.wav").string(), 0), 0u) << r.error().message;
  EXPECT_FALSE(fs::exists(dir / "transcript.jsonl"));
  EXPECT_EQ(events.drain().back(), state_event("rec-1", "error", r.error().message));
}

TEST_F(Retranscribe, ABusyDirectoryIsRefused) {
  channel_file(audio("me.wav"), 0.5, kHello);
  // A claim held on the folder, spelled here with a trailing ".", makes the run refuse as busy
  // before it sends any event; once released, the same run succeeds.
  auto claim = voxmere::meeting::DirClaim::acquire(dir.path() / ".");
  ASSERT_TRUE(claim);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "busy");
  EXPECT_TRUE(events.drain().empty());
  claim->release();
  EXPECT_TRUE(run());
}

// The voice-activity model is fetched from the loopback HTTPS server when it is missing.
TEST_F(Retranscribe, VadMissingIsDownloadedOrFailsWithTheDownloadError) {
  // The loopback server is reachable only in builds with the test settings on.
  if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
  channel_file(audio("me.wav"), 0.5, kHello);
  // Removing the voice-activity model forces a download on the next run.
  fs::remove(voxmere::vad_model::vad_model_path(models.path()));
  voxmere::testing::HttpsServer server;
  const std::string path = voxmere::testing::url_path(voxmere::vad_model::vad_model_url());

  // With nothing served, the download fails: the error code is "downloadError", no transcript is
  // created, and the events are "transcribing" then "error".
  auto r = run();  // nothing served yet
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "downloadError") << r.error().message;
  EXPECT_FALSE(fs::exists(dir / "transcript.jsonl"));
  EXPECT_EQ(events.drain(), (std::vector<std::string>{state_event("rec-1", "transcribing"),
                                                       state_event("rec-1", "error", r.error().message)}));

  // Serving the real Silero model at the URL's path lets the next run download it, keep it in the
  // models folder and transcribe.
  server.put(path, read_text(VOXMERE_SILERO_MODEL));
  r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(read_text(dir / "transcript.jsonl").find("\"Hello\""), std::string::npos);
  EXPECT_TRUE(fs::exists(voxmere::vad_model::vad_model_path(models.path())));
}

}  // namespace
