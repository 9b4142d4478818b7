// The import from file to meeting recording: in the process for what it leaves in the directory, and
// through the real binary for what the host sees (the prepared line before the transcription).
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/sinc_converter.h"
#include "engine/model_cache.h"
#include "meeting/folder/dir_claim.h"
#include "meeting/pipeline/offline.h"
#include "meeting/postprocess/import.h"
#include "meeting/postprocess/import_decode.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/spool/mix.h"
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

TEST_F(Import, AFailureAfterAudioWasWrittenLeavesTheDirectoryAsItWas) {
  // Two seconds at 44.1 kHz stream into the mixed file before the MP3 turns to 48 kHz, which ends
  // the decode.
  ffmpeg("-f lavfi -i sine=f=300:r=44100:d=2 -c:a libmp3lame " + (source / "first.mp3").string());
  ffmpeg("-f lavfi -i sine=f=300:r=48000:d=1 -c:a libmp3lame " + (source / "second.mp3").string());
  put_file(source / "changes.mp3", read_text(source / "first.mp3") + read_text(source / "second.mp3"));

  const fs::path fresh = parent / "new" / "rec";
  auto r = import_recording(source / "changes.mp3", fresh, "imp-1", models.path(), ModelId::ParakeetV2, events.sender);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "audioError");
  EXPECT_FALSE(fs::exists(parent / "new")) << "folders made for the import stay behind";

  fs::create_directories(dir);
  put_file(dir / "notes.txt", "kept");
  r = run(source / "changes.mp3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "audioError");
  EXPECT_EQ(printed, "");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{dir / "notes.txt"});
  EXPECT_EQ(read_text(dir / "notes.txt"), "kept");
  EXPECT_TRUE(events.drain().empty());
}

TEST_F(Import, ABusyDirectoryIsRefusedBeforeDecoding) {
  auto claim = voxmere::meeting::DirClaim::acquire(dir);
  ASSERT_TRUE(claim);
  auto r = run(source / "talk.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "busy");
  // The claim made the folder to lock it; the refused import put nothing there, and the folder goes
  // with the claim.
  EXPECT_TRUE(fs::is_empty(dir));
  claim->release();
  EXPECT_FALSE(fs::exists(dir));
}

// The import as it was done on whole buffers: every decoded frame down-mixed into one vector, converted
// in one go (16384-frame blocks, the last one zero-padded, at most four blocks of zeros to flush, cut to
// the exact length), written whole, read back whole and transcribed whole. The streamed import must
// leave the same bytes.
struct WholeBufferImport {
  std::vector<float> samples;
  std::string mixed_wav, jsonl, md;
};

WholeBufferImport whole_buffer_import(const fs::path& file, const fs::path& models, const fs::path& work) {
  WholeBufferImport out;
  auto decoder = voxmere::meeting::import::open_ffmpeg_decoder(file, file.extension().string().substr(1));
  EXPECT_TRUE(decoder) << file;
  if (!decoder) return out;
  std::vector<float> mono;
  std::uint32_t rate = 0;
  for (;;) {
    auto next = (*decoder)->next();
    EXPECT_TRUE(next);
    if (!next || !*next) break;
    const auto& b = **next;
    rate = b.rate;
    std::vector<float> frame(b.channels);
    for (std::size_t i = 0; i < b.frame_count(); ++i) {
      for (std::size_t c = 0; c < b.channels; ++c) frame[c] = b.planes.empty() ? b.samples[i * b.channels + c] : b.planes[c][i];
      mono.push_back(voxmere::meeting::import::downmix_frame(frame));
    }
  }
  if (rate == 16000) {
    out.samples = mono;
  } else {
    auto converter = voxmere::audio::SincConverter::create(voxmere::audio::standard_sinc_settings(rate, 16384));
    EXPECT_TRUE(converter);
    const auto target = static_cast<std::size_t>(std::round(mono.size() * 16000.0 / rate));
    std::vector<float> block(16384);
    for (std::size_t at = 0; at < mono.size(); at += block.size()) {
      std::fill(block.begin(), block.end(), 0.0f);
      std::copy_n(mono.begin() + static_cast<std::ptrdiff_t>(at), std::min(block.size(), mono.size() - at), block.begin());
      EXPECT_TRUE(converter->process(block, out.samples));
    }
    std::fill(block.begin(), block.end(), 0.0f);
    for (int i = 0; i < 4 && out.samples.size() < target; ++i) EXPECT_TRUE(converter->process(block, out.samples));
    EXPECT_GE(out.samples.size(), target);
    out.samples.resize(target);
  }
  EXPECT_TRUE(voxmere::meeting::spool::write_mixed_audio(work, std::span<const float>(out.samples), std::nullopt));
  out.mixed_wav = read_text(work / "audio" / "mixed.wav");
  auto read_back = voxmere::meeting::spool::read_wav_samples(work / "audio" / "mixed.wav");
  EXPECT_TRUE(read_back);
  auto model = voxmere::engine::SharedModelHandle::create(models, ModelId::ParakeetV2);
  auto chunks = voxmere::meeting::pipeline::offline::transcribe_samples_16k(
      voxmere::meeting::transcript::Channel::Audio, *read_back, voxmere::vad_model::vad_model_path(models), model,
      std::nullopt);
  EXPECT_TRUE(chunks);
  EXPECT_TRUE(voxmere::meeting::postprocess::rewrite_transcript(work, *chunks));
  out.jsonl = read_text(work / "transcript.jsonl");
  out.md = read_text(work / "transcript.md");
  return out;
}

TEST_F(Import, StreamedImportLeavesTheBytesOfTheWholeBufferImport) {
  // Two sentences over many converter blocks and transcription steps, in every container and at
  // rates with and without conversion.
  std::vector<float> mono;
  silence(mono, 0.6);
  speak(mono, kHello);
  silence(mono, 1.3);
  speak(mono, kWorld);
  silence(mono, 1.1);
  std::vector<float> stereo44, stereo16;
  for (std::size_t i = 0; i < mono.size() * 44100 / 16000; ++i) {
    stereo44.push_back(mono[i * 16000 / 44100]);
    stereo44.push_back(0.8f * mono[i * 16000 / 44100]);
  }
  for (float s : mono) {
    stereo16.push_back(s);
    stereo16.push_back(s);
  }
  write_wav16(source / "two44.wav", stereo44, 44100, 2);
  write_wav16(source / "two16.wav", stereo16, 16000, 2);
  const fs::path wav44 = source / "two44.wav";
  ffmpeg("-i " + wav44.string() + " -c:a libmp3lame -b:a 160k " + (source / "two.mp3").string());
  ffmpeg("-i " + wav44.string() + " -ar 48000 -ac 1 -c:a aac -b:a 128k " + (source / "two.m4a").string());
  ffmpeg("-i " + wav44.string() + " -c:a alac " + (source / "lossless.m4a").string());
  for (const char* name : {"two44.wav", "two16.wav", "two.mp3", "two.m4a", "lossless.m4a"}) {
    SCOPED_TRACE(name);
    TempDir reference;
    const WholeBufferImport want = whole_buffer_import(source / name, models.path(), reference.path());
    fs::remove_all(dir);
    auto r = run(source / name);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->duration_ms, want.samples.size() * 1000 / 16000);
    EXPECT_EQ(read_text(dir / "audio" / "mixed.wav"), want.mixed_wav);
    EXPECT_EQ(read_text(dir / "transcript.jsonl"), want.jsonl);
    EXPECT_EQ(read_text(dir / "transcript.md"), want.md);
    // Speech was heard, so the comparison covers real chunks.
    EXPECT_NE(want.jsonl.find("Hello"), std::string::npos) << want.jsonl;
  }
}

// Sets the `mdhd` duration of the (first) audio track of an MP4 file, in the track's own time scale.
void patch_mdhd_duration(const fs::path& file, std::uint64_t duration) {
  std::string bytes = read_text(file);
  const std::size_t at = bytes.find("mdhd");
  ASSERT_NE(at, std::string::npos);
  auto put = [&](std::size_t pos, int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) bytes[pos + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  };
  // After the type: version and flags, then creation and modification times, time scale, duration
  // (32-bit fields in version 0, 64-bit times and duration in version 1).
  if (bytes[at + 4] == 0) {
    put(at + 20, 4, duration);
  } else {
    put(at + 28, 8, duration);
  }
  put_file(file, bytes);
}

// Frames that ffmpeg itself decodes from a file, whatever its header says.
std::uint64_t ffmpeg_decoded_frames(const fs::path& file, const fs::path& scratch) {
  ffmpeg("-i " + file.string() + " -ac 1 -f s16le " + scratch.string());
  return fs::file_size(scratch) / 2;
}

TEST_F(Import, AnM4aWhoseHeaderUnderstatesItsLengthKeepsTheDecodedLength) {
  // 5 s at 44.1 kHz: the encoder primes with 1024 frames and pads the end to whole 1024-frame
  // frames; the track declares 5 s (FFmpeg takes the shorter of the edit list and `mdhd`).
  const fs::path intact = source / "intact.m4a";
  ffmpeg("-f lavfi -i sine=f=330:r=44100:d=5 -ac 2 -c:a aac -b:a 128k " + intact.string());
  const std::uint64_t decoded = ffmpeg_decoded_frames(intact, source / "decoded.raw");
  ASSERT_GT(decoded, 220500u);  // the padding is decoded too
  ASSERT_LE(decoded, 220500u + 2048u);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> mdhd;  // in 1/44100 s
    std::uint64_t frames;               // what the import keeps
  };
  const Case cases[] = {
      {"intact.m4a", std::nullopt, 220500},  // cut at its declared length: the padding goes
      {"tenth.m4a", 4410, decoded},          // declares 0.1 s: the decoded length holds
      {"close.m4a", 220100, 220100},         // short of the decoded audio by less than the padding: cut
      {"short.m4a", 218000, decoded},        // short by more than any padding: the decoded length holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mdhd) {
      fs::copy_file(intact, source / c.name, fs::copy_options::overwrite_existing);
      patch_mdhd_duration(source / c.name, *c.mdhd);
    }
    fs::remove_all(dir);
    auto r = run(source / c.name);
    ASSERT_TRUE(r) << r.error().message;
    const auto samples = static_cast<std::uint64_t>(std::llround(c.frames * 16000.0 / 44100.0));
    EXPECT_EQ(r->duration_ms, samples * 1000 / 16000);
    EXPECT_EQ(printed, fmt::format(R"({{"durationMs":{},"event":"meeting-audio-import-prepared","recordingId":"imp-1"}})"
                                   "\n", samples * 1000 / 16000));
    EXPECT_EQ(fs::file_size(dir / "audio" / "mixed.wav"), 44 + 2 * samples);
  }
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
