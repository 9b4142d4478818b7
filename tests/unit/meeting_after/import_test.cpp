// The import from file to meeting recording: in the process for what it leaves in the directory, and
// through the real binary for what the host sees (the prepared line before the transcription).
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meeting/dir_claim.h"
#include "meeting/import.h"
#include "support.h"
#include "support/common.h"

namespace {
using namespace after_test;
using voxmere::meeting::import::import_recording;
using voxmere::models::ModelId;
using voxmere::testing::ServiceProcess;
using voxmere::testing::TempDir;
using nlohmann::json;

void ffmpeg(const std::string& args) {
  const std::string command = std::string(VOXMERE_FFMPEG) + " -nostdin -hide_banner -loglevel error -y " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Speech with "Hello" in it, as a 44.1 kHz stereo WAV (both channels alike); returns the plateau in ms.
std::uint64_t speech_wav_44k(const fs::path& path) {
  std::vector<float> mono;
  silence(mono, 0.6);
  const std::size_t at = speak(mono, kHello);
  silence(mono, 1.2);
  // Sample-and-hold up to 44.1 kHz keeps the plateau flat; the import's converter brings it back.
  std::vector<float> stereo;
  const std::size_t frames = mono.size() * 44100 / 16000;
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = mono[i * 16000 / 44100];
    stereo.push_back(s);
    stereo.push_back(s);
  }
  write_wav16(path, stereo, 44100, 2);
  return at / 16;
}

using test_common::StdoutCapture;

struct Import : ::testing::Test {
  void SetUp() override {
    install_models(models.path());
    plateau_ms = speech_wav_44k(source / "talk.wav");
  }
  voxmere::Result<voxmere::meeting::import::ImportResult> run(const fs::path& file,
                                                               ModelId model = ModelId::ParakeetV2) {
    StdoutCapture capture;
    auto r = import_recording(file, dir, "imp-1", models.path(), model, events.sender);
    printed = capture.text();
    return r;
  }
  TempDir models;
  TempDir source;
  TempDir parent;
  fs::path dir = parent / "rec";
  Events events;
  std::uint64_t plateau_ms = 0;
  std::string printed;
};

const std::string kPrepared = R"({"durationMs":)";

TEST_F(Import, MakesTheMixedAudioAndTheTranscript) {
  auto r = run(source / "talk.wav");
  ASSERT_TRUE(r) << r.error().message;
  const std::size_t frames = (fs::file_size(source / "talk.wav") - 44) / 4;
  const std::uint64_t samples = static_cast<std::uint64_t>(std::llround(frames * 16000.0 / 44100.0));
  EXPECT_EQ(r->duration_ms, samples * 1000 / 16000);
  EXPECT_EQ(printed, fmt::format(R"({{"durationMs":{},"event":"meeting-audio-import-prepared","recordingId":"imp-1"}})"
                                 "\n", r->duration_ms));
  EXPECT_EQ(r->transcript_path, (dir / "transcript.md").string());
  EXPECT_FALSE(r->transcript_empty);
  EXPECT_EQ(fs::file_size(dir / "audio" / "mixed.wav"), 44 + samples * 2);
  EXPECT_FALSE(fs::exists(dir / "import-audio"));
  auto chunks = voxmere::meeting::read_jsonl_chunks(dir);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].channel, voxmere::meeting::transcript::Channel::Audio);
  EXPECT_EQ((*chunks)[0].text, "Hello");
  EXPECT_LE((*chunks)[0].start_ms, plateau_ms + 200);
  EXPECT_GE((*chunks)[0].start_ms + 100, plateau_ms);
  EXPECT_EQ(events.drain(), (std::vector<std::string>{state_event("imp-1", "transcribing"), state_event("imp-1", "idle")}));
}

TEST_F(Import, RefusalsBeforeDecodingLeaveNoDirectory) {
  after_test::write_pcm16(source / "header.wav", {}, 44100);
  fs::create_directories(source / "folder.m4a");
  const std::pair<fs::path, std::string> cases[] = {
      {source / "talk.mpeg", "Choose an MP3, WAV or M4A audio file"},
      {source / "talk", "Choose an MP3, WAV or M4A audio file"},
      {source / "header.wav", "This audio file is empty"},
      {source / "folder.m4a", "Choose an audio file, not a folder"},
  };
  for (const auto& [file, message] : cases) {
    auto r = run(file);
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error(), voxmere::TranscriptionError::audio(message));
    EXPECT_FALSE(fs::exists(dir)) << file;
    EXPECT_EQ(printed, "");
  }
  EXPECT_TRUE(events.drain().empty());
}

TEST_F(Import, AnExistingAudioFolderMustBeEmpty) {
  fs::create_directories(dir / "audio");
  put_file(dir / "audio" / "me.wav", "earlier recording");
  auto r = run(source / "talk.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "audioError");
  EXPECT_EQ(r.error().message, "Could not save imported audio: Directory not empty");
  EXPECT_EQ(read_text(dir / "audio" / "me.wav"), "earlier recording");
  EXPECT_FALSE(fs::exists(dir / "audio" / "mixed.wav"));
  EXPECT_FALSE(fs::exists(dir / "import-audio"));
  EXPECT_EQ(printed, "");

  fs::remove(dir / "audio" / "me.wav");  // an empty one is replaced
  r = run(source / "talk.wav");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::exists(dir / "audio" / "mixed.wav"));
}

TEST_F(Import, AFailedTranscriptionKeepsTheAudioAfterThePreparedLine) {
  // A model that is not installed (the cache may still hold the one that is).
  auto r = run(source / "talk.wav", ModelId::ParakeetV3);
  ASSERT_FALSE(r);
  EXPECT_EQ(printed.rfind(kPrepared, 0), 0u) << printed;
  EXPECT_TRUE(fs::exists(dir / "audio" / "mixed.wav"));
  auto sent = events.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], state_event("imp-1", "error", r.error().message));
}

TEST_F(Import, ABusyDirectoryIsRefusedBeforeDecoding) {
  auto claim = voxmere::meeting::DirClaim::acquire(dir);
  ASSERT_TRUE(claim);
  auto r = run(source / "talk.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "busy");
  EXPECT_FALSE(fs::exists(dir));
}

// The real binary: the prepared line comes before the transcription's states and the response.
TEST(ImportService, PreparedLineComesBeforeTranscribing) {
  TempDir models, work;
  install_models(models.path());
  speech_wav_44k(work / "talk.wav");
  ffmpeg("-i " + (work / "talk.wav").string() + " -c:a libmp3lame -b:a 192k " + (work / "Talk.MP3").string());
  auto service = ServiceProcess::service(models.path());
  ASSERT_EQ(service->request_line({{"id", "m"}, {"type", "set-meeting-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}}),
            R"({"id":"m","ok":true,"result":null})");
  service->send({{"id", "i"},
                 {"type", "import-meeting-recording"},
                 {"recordingId", "r9"},
                 {"dir", (work / "rec").string()},
                 {"sourcePath", (work / "Talk.MP3").string()}});
  std::vector<json> before;
  auto response = service->response("i", std::chrono::seconds(120), &before);
  ASSERT_TRUE(response) << service->stderr_text();
  ASSERT_TRUE((*response)["ok"]) << response->dump();
  const auto& result = (*response)["result"];
  EXPECT_EQ(result["transcriptPath"], (work / "rec" / "transcript.md").string());
  EXPECT_EQ(result["transcriptEmpty"], false);
  const std::uint64_t duration = result["durationMs"];
  EXPECT_NEAR(static_cast<double>(duration), 4900.0, 1000.0);

  // The raw lines in order: the prepared line is written directly, the states follow it (the
  // response, also written directly, may come before or after them).
  const std::string prepared =
      fmt::format(R"({{"durationMs":{},"event":"meeting-audio-import-prepared","recordingId":"r9"}})", duration);
  auto index_of = [&](const std::string& line) -> std::optional<std::size_t> {
    const auto& lines = service->lines_read();
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) {
      const json want = json::parse(line);
      if (!service->read_until([&](const json& j) { return j == want; }, std::chrono::seconds(60))) return std::nullopt;
    }
    const auto& now = service->lines_read();
    return static_cast<std::size_t>(std::find(now.begin(), now.end(), line) - now.begin());
  };
  const auto prepared_at = index_of(prepared);
  const auto transcribing_at = index_of(state_event("r9", "transcribing"));
  const auto idle_at = index_of(state_event("r9", "idle"));
  ASSERT_TRUE(prepared_at && transcribing_at && idle_at);
  EXPECT_LT(*prepared_at, *transcribing_at);
  EXPECT_LT(*transcribing_at, *idle_at);
  EXPECT_NE(read_text(work / "rec" / "transcript.jsonl").find(R"("channel":"audio")"), std::string::npos);
  EXPECT_EQ(service->stderr_text().find("mp3"), std::string::npos) << "FFmpeg must not write to standard error";

  // Re-transcription of the same recording over the wire; then one without audio.
  auto again = service->request_line(
      {{"id", "t"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", "r9"}, {"dir", (work / "rec").string()}},
      std::chrono::seconds(120));
  EXPECT_EQ(again, R"({"id":"t","ok":true,"result":{"transcriptEmpty":false,"transcriptPath":)" +
                       json((work / "rec" / "transcript.md").string()).dump() + "}}");
  fs::create_directories(work / "empty");
  EXPECT_EQ(service->request_line({{"id", "n"},
                                   {"type", "retranscribe-meeting-recording"},
                                   {"recordingId", "e"},
                                   {"dir", (work / "empty").string()}}),
            R"({"error":{"kind":"no-audio","message":"No kept audio to retranscribe from"},"id":"n","ok":false})");
}

}  // namespace
