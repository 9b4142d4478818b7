// Decoding an imported file: which names are taken, which files are refused before anything is read,
// exact lengths and values of the 16 kHz result, the down-mix, the length limit and the rate check.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meeting/postprocess/import_decode.h"
#include "support.h"
#include "support/process.h"

namespace {
namespace fs = std::filesystem;
using namespace voxmere::meeting::import;
using voxmere::testing::TempDir;

// `frames` frames of `channels` channels; channel c of frame i holds a slow ramp plus c / 8.
std::vector<std::int16_t> ramp(std::size_t frames, int channels) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // For one or two channels the value stays within int16: frame 1 of channel 1 is 7 * 8 + 4096
      // - 8000 = -3848, while frame 1 of channel 0 is -7944. The 4096 step is 1/8 of full scale
      // once divided by 32768.
      out.push_back(static_cast<std::int16_t>(((i * 7) % 2000) * 8 + c * 4096 - 8000));
    }
  }
  return out;
}

fs::path write_wav(const fs::path& path, std::uint32_t rate, int channels, std::size_t frames) {
  // Returns the path it wrote so a test can write and decode in one expression.
  after_test::write_pcm16(path, ramp(frames, channels), rate, static_cast<std::uint16_t>(channels));
  return path;
}

// Runs ffmpeg quietly; the output file's extension chooses the container.
void ffmpeg(const std::string& args) {
  // -nostdin keeps ffmpeg from reading the test's standard input, and -y lets a rerun overwrite an
  // earlier output.
  const std::string command = std::string(VOXMERE_FFMPEG) + " -nostdin -hide_banner -loglevel error -y " + args;
  // A failing ASSERT here only returns from this helper; the calling test keeps running and then
  // fails on the missing output file.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Follows the import's own order: the extension is checked before anything is opened, so a refused
// name never touches the file system.
voxmere::Result<std::vector<float>> decode(const fs::path& path) {
  auto ext = accepted_extension(path);
  if (!ext) return tl::make_unexpected(voxmere::TranscriptionError::audio("Choose an MP3, WAV or M4A audio file"));
  auto decoder = open_ffmpeg_decoder(path, *ext);
  if (!decoder) return tl::make_unexpected(decoder.error());
  return decode_to_16k(**decoder);
}

// A successful result gives "(no error)", so an EXPECT_EQ against an expected message fails with
// readable output instead of throwing.
std::string error_of(const voxmere::Result<std::vector<float>>& r) { return r ? "(no error)" : r.error().message; }

TEST(ImportExtension, TakesOnlyTheThreeExtensionsInAnyCase) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"talk.mp3", "mp3"},     {"Talk.MP3", "mp3"},   {"a/b/voice.Wav", "wav"}, {"memo.m4A", "m4a"},
      {"room.wav/", "wav"},    {"room.wav//", "wav"}, {"talk.mpeg", std::nullopt}, {"talk", std::nullopt},
      {"talk.mp3.txt", std::nullopt}, {".mp3", std::nullopt}, {"talk.", std::nullopt},
      {"talk.m\xc3\xa4", std::nullopt}, {"talk.\xff\xfe", std::nullopt}, {"talk.mp4", std::nullopt},
  };
  // Only the last extension counts, and trailing slashes are ignored. A bare ".mp3" or "talk." has
  // no extension. Extensions with non-ASCII bytes never match any of the three.
  for (const auto& [name, want] : cases) EXPECT_EQ(accepted_extension(name), want) << name;
}

TEST(ImportOpen, RefusesWhatIsNotARegularAudioFile) {
  TempDir dir;
  fs::create_directories(dir / "folder.wav");
  // A folder whose name ends in an accepted extension is refused as a folder, with or without a
  // trailing slash.
  EXPECT_EQ(error_of(decode(dir / "folder.wav")), "Choose an audio file, not a folder");
  EXPECT_EQ(error_of(decode(dir.path().string() + "/folder.wav/")), "Choose an audio file, not a folder");
  EXPECT_EQ(error_of(decode(dir / "missing.mp3")), "Could not open audio file: No such file or directory");
  write_wav(dir / "plain.wav", 16000, 1, 10);
  // A regular file followed by a slash fails in open, and the system's error text is appended to
  // the message.
  EXPECT_EQ(error_of(decode(dir.path().string() + "/plain.wav/")), "Could not open audio file: Not a directory");
}

TEST(ImportOpen, AFifoNamedLikeAnMp3IsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const fs::path fifo = dir / "stream.mp3";
  // Opening a FIFO for reading blocks until some writer opens it, so the decode runs on another
  // thread and is given a time limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto result = std::async(std::launch::async, [&] { return decode(fifo); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Free the blocked open so the test can end, then fail.
    std::ofstream unblock(fifo);
    ADD_FAILURE() << "opening a FIFO blocked";
    result.wait();
    return;
  }
  // A FIFO gets the same refusal as a folder: anything that is not a regular file is turned away
  // before it is opened for reading.
  EXPECT_EQ(error_of(result.get()), "Choose an audio file, not a folder");
}

TEST(ImportDecode, WavLengthsAreExactAtEveryRate) {
  TempDir dir;
  struct Case {
    std::uint32_t rate;
    int channels;
    std::size_t frames;
    std::size_t want;
  };
  const Case cases[] = {{16000, 1, 16000, 16000}, {16000, 2, 12345, 12345}, {44100, 2, 44100, 16000},
                        {48000, 2, 48000, 16000}, {48000, 1, 48001, 16000}, {8000, 1, 8000, 16000},
                        {22050, 1, 33075, 24000}, {44100, 1, 1, 0}};
  for (const Case& c : cases) {
    const fs::path path = write_wav(dir / fmt::format("r{}c{}n{}.wav", c.rate, c.channels, c.frames), c.rate,
                                    c.channels, c.frames);
    auto samples = decode(path);
    ASSERT_TRUE(samples) << path << ": " << samples.error().message;
    EXPECT_EQ(samples->size(), c.want) << path;
  }
}

TEST(ImportDecode, SixteenKilohertzIsTheDownMixSampleForSample) {
  TempDir dir;
  const std::size_t frames = 20000;
  const auto pcm = ramp(frames, 2);
  auto samples = decode(write_wav(dir / "stereo16k.wav", 16000, 2, frames));
  ASSERT_TRUE(samples) << samples.error().message;
  ASSERT_EQ(samples->size(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // At 16 kHz nothing is resampled, so each output is compared exactly. Each channel is scaled
    // by 1/32768 before the two are averaged, and any other order could change the float result.
    const float want = (pcm[2 * i] / 32768.0f + pcm[2 * i + 1] / 32768.0f) / 2.0f;
    ASSERT_EQ((*samples)[i], want) << i;
  }
}

TEST(ImportDecode, ConvertedAudioKeepsItsSignal) {
  // A 440 Hz tone at 44.1 kHz comes out as the same tone at 16 kHz.
  TempDir dir;
  std::vector<std::int16_t> pcm(44100);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // Peak 16000 of 32768, about 0.488 full scale.
    pcm[i] = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * 440.0 * i / 44100.0)));
  }
  after_test::write_pcm16(dir / "tone.wav", pcm, 44100);
  auto samples = decode(dir / "tone.wav");
  ASSERT_TRUE(samples) << samples.error().message;
  ASSERT_EQ(samples->size(), 16000u);
  double worst = 0;
  // The 200 samples at each end are skipped because the converter's edges need not match the ideal
  // sine. Comparing against an unshifted sine also requires the converter's delay to have been
  // removed.
  for (std::size_t i = 200; i < 15800; ++i) {
    const double want = 16000.0 / 32768.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0);
    worst = std::max(worst, std::fabs((*samples)[i] - want));
  }
  EXPECT_LT(worst, 2e-3);
}

TEST(ImportDecode, EmptyAndUnsupportedFiles) {
  TempDir dir;
  after_test::write_pcm16(dir / "header.wav", {}, 44100);
  EXPECT_EQ(error_of(decode(dir / "header.wav")), "This audio file is empty");
  write_wav(dir / "low.wav", 4000, 1, 4000);
  // 4000 Hz is refused, while 8000 Hz is accepted in WavLengthsAreExactAtEveryRate.
  EXPECT_EQ(error_of(decode(dir / "low.wav")), "Unsupported audio sample rate");
  after_test::put_file(dir / "noise.mp3", std::string(5000, '\x01'));
  // rfind(prefix, 0) == 0 tests only the prefix; the text after it comes from the decoder.
  EXPECT_EQ(error_of(decode(dir / "noise.mp3")).rfind("Could not read this audio file: ", 0), 0u)
      << error_of(decode(dir / "noise.mp3"));
  after_test::put_file(dir / "empty.m4a", "");
  EXPECT_EQ(error_of(decode(dir / "empty.m4a")).rfind("Could not read this audio file: ", 0), 0u);
}

TEST(ImportDecode, FilesThatWouldOpenOtherFilesOrTheNetworkAreRefused) {
  TempDir dir;
  write_wav(dir / "inner.wav", 16000, 1, 16000);
  const std::string inner = (dir / "inner.wav").string();
  const std::pair<const char*, std::string> crafted[] = {
      {"concat.mp3", "ffconcat version 1.0\nfile '" + inner + "'\n"},
      {"playlist.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + inner + "\n#EXT-X-ENDLIST\n"},
      {"remote.wav", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:9/a.wav\n#EXT-X-ENDLIST\n"},
      {"list.m4a", "ffconcat version 1.0\nfile 'http://127.0.0.1:9/a.mp3'\n"},
  };
  for (const auto& [name, text] : crafted) {
    after_test::put_file(dir / name, text);
    // Each crafted text names inner.wav or a local URL. Each must fail as unreadable, never decode
    // the referenced audio and never reach the network.
    EXPECT_EQ(error_of(decode(dir / name)).rfind("Could not read this audio file: ", 0), 0u)
        << name << ": " << error_of(decode(dir / name));
  }
}

TEST(ImportDecode, CompressedFormatsMadeByFfmpeg) {
  TempDir dir;
  const fs::path source = write_wav(dir / "source.wav", 44100, 2, 44100 * 2);
  ffmpeg("-i " + source.string() + " -c:a libmp3lame -b:a 128k " + (dir / "talk.mp3").string());
  ffmpeg("-i " + source.string() + " -c:a aac -b:a 128k " + (dir / "talk.m4a").string());
  ffmpeg("-i " + source.string() + " -c:a alac " + (dir / "lossless.m4a").string());
  // Content decides, not the name: MP3 bytes under a WAV name.
  fs::copy_file(dir / "talk.mp3", dir / "renamed.wav");

  auto wav = decode(source);
  ASSERT_TRUE(wav) << wav.error().message;
  // 88200 stereo frames at 44.1 kHz become 88200 * 16000 / 44100 = 32000 samples.
  ASSERT_EQ(wav->size(), 32000u);
  auto alac = decode(dir / "lossless.m4a");
  ASSERT_TRUE(alac) << alac.error().message;
  // ALAC is lossless, so after the same down-mix and conversion the samples must be bit-identical.
  EXPECT_EQ(*alac, *wav);  // lossless: the same samples
  for (const char* name : {"talk.mp3", "talk.m4a", "renamed.wav"}) {
    auto lossy = decode(dir / name);
    ASSERT_TRUE(lossy) << name << ": " << lossy.error().message;
    // Encoder delay and padding are trimmed, so the length is the source's to within a few samples.
    EXPECT_NEAR(static_cast<double>(lossy->size()), 32000.0, 16.0) << name;
  }
  // The container is detected from the bytes, so MP3 data under a .wav name decodes exactly like
  // talk.mp3.
  EXPECT_EQ(decode(dir / "renamed.wav")->size(), decode(dir / "talk.mp3")->size());
}

TEST(ImportDecode, FfmpegWritesNothingToStandardError) {
  TempDir dir;
  const fs::path source = write_wav(dir / "source.wav", 44100, 1, 44100);
  ffmpeg("-i " + source.string() + " -c:a libmp3lame " + (dir / "good.mp3").string());
  // Damage the middle of the stream: the decoder complains, but only to us.
  std::string bytes;
  {
    std::ifstream in(dir / "good.mp3", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites up to 2000 bytes from one third of the way in, stopping at the end of a short file.
  for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 2000 && i < bytes.size(); ++i) bytes[i] = '\x55';
  after_test::put_file(dir / "damaged.mp3", bytes);
  after_test::put_file(dir / "junk.m4a", std::string(3000, '\x07'));

  // Text already buffered for stderr is flushed first, so it is not written into the capture file.
  fflush(stderr);
  const fs::path capture = dir / "stderr.txt";
  const int saved = ::dup(2);
  // After dup2, descriptor 2 refers to the capture file. Closing f afterwards leaves that
  // descriptor open, and saved keeps the real stderr so it can be restored.
  FILE* f = std::fopen(capture.c_str(), "w");
  ::dup2(::fileno(f), 2);
  std::fclose(f);
  (void)decode(dir / "damaged.mp3");
  (void)decode(dir / "junk.m4a");
  (void)decode(dir / "good.mp3");
  // Flushes anything written during the decodes into the capture file before fd 2 is restored.
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(fs::file_size(capture), 0u);
}

TEST(ImportDownMix, MeanOfTheFrameClampedAndFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<std::vector<float>, float> cases[] = {
      {{0.5f, -0.25f}, 0.125f}, {{0.3f}, 0.3f},  {{2.0f, 2.0f}, 1.0f},   {{-2.0f, -2.0f}, -1.0f},
      {{2.0f, 0.0f}, 1.0f},     {{nan, 0.0f}, 0.0f}, {{inf, 1.0f}, 0.0f}, {{-inf, 0.0f}, 0.0f},
      {{inf, -inf}, 0.0f},      {{1.0f, 1.0f, 1.0f}, 1.0f}, {{0.9f, 0.9f, -0.9f}, 0.3f},
  };
  // The result is the mean of the frame clamped to [-1, 1]: {2, 0} gives 1 and {0.9, 0.9, -0.9}
  // gives 0.3. When a value is NaN or infinite, as in these cases, the result is 0 rather than a
  // clamped value.
  for (const auto& [frame, want] : cases) EXPECT_FLOAT_EQ(downmix_frame(frame), want) << frame[0];
}

// Hands out scripted buffers in place of a file.
class ScriptedDecoder final : public AudioDecoder {
 public:
  // Samples are interleaved, channels times frames long; a length that is not a multiple of
  // channels leaves a partial frame.
  struct Buffer {
    std::uint32_t rate;
    std::uint32_t channels;
    std::vector<float> samples;
  };
  explicit ScriptedDecoder(std::vector<Buffer> buffers) : buffers_(std::move(buffers)) {}
  voxmere::Result<std::optional<DecodedBuffer>> next() override {
    // An empty optional, not an error, marks the end of the file once every buffer has been handed
    // out in order.
    if (at_ == buffers_.size()) return std::optional<DecodedBuffer>{};
    const Buffer& b = buffers_[at_++];
    return DecodedBuffer{b.rate, b.channels, b.samples};
  }

 private:
  std::vector<Buffer> buffers_;
  std::size_t at_ = 0;
};

TEST(ImportDecodeLoop, LengthLimitCountsFramesAtTheFilesOwnRate) {
  // With a limit of 2 s: exactly 2 s at the file's rate passes, one frame more is refused.
  for (std::uint32_t rate : {8000u, 16000u, 44100u}) {
    // rate * 2 frames of stereo is exactly 2 s, so every rate yields 32000 samples.
    ScriptedDecoder exact({{rate, 2, std::vector<float>(rate * 2 * 2, 0.25f)}});
    auto ok = decode_to_16k(exact, 2);
    ASSERT_TRUE(ok) << rate << ": " << ok.error().message;
    EXPECT_EQ(ok->size(), 32000u);
    // One extra stereo frame goes past the limit. The message still names two hours because it is
    // fixed text, while kMaxImportSeconds is 7200.
    ScriptedDecoder over({{rate, 2, std::vector<float>(rate * 2 * 2, 0.25f)}, {rate, 2, {0.1f, 0.1f}}});
    EXPECT_EQ(error_of(decode_to_16k(over, 2)), "Audio files longer than two hours are not supported") << rate;
  }
  EXPECT_EQ(kMaxImportSeconds, 7200u);
}

TEST(ImportDecodeLoop, BufferRules) {
  ScriptedDecoder change({{44100, 1, std::vector<float>(1000, 0.0f)}, {48000, 1, std::vector<float>(1000, 0.0f)}});
  // The rate is fixed by the first buffer, and any later buffer with another rate ends the decode.
  EXPECT_EQ(error_of(decode_to_16k(change)), "Audio sample rate changes within this file");
  ScriptedDecoder no_channels({{16000, 0, {}}});
  EXPECT_EQ(error_of(decode_to_16k(no_channels)), "Unsupported number of audio channels");
  ScriptedDecoder nothing({});
  EXPECT_EQ(error_of(decode_to_16k(nothing)), "This audio file is empty");
  // A buffer shorter than one frame gives no frame at all.
  ScriptedDecoder partial({{16000, 2, {0.5f}}});
  // One sample cannot fill a two-channel frame, so no frame is produced and the file counts as
  // empty.
  EXPECT_EQ(error_of(decode_to_16k(partial)), "This audio file is empty");
  ScriptedDecoder too_fast({{384001, 1, {0.5f}}});
  // 384001 Hz is refused.
  EXPECT_EQ(error_of(decode_to_16k(too_fast)), "Unsupported audio sample rate");
  // Frames may straddle nothing: a trailing half frame is dropped, whole frames are kept.
  ScriptedDecoder ragged({{16000, 2, {0.5f, 0.5f, 1.0f, 3.0f, 0.25f}}});
  auto kept = decode_to_16k(ragged);
  ASSERT_TRUE(kept) << kept.error().message;
  // Five samples make two stereo frames and one leftover sample. The first frame gives (0.5 + 0.5)
  // / 2 = 0.5, the second gives (1 + 3) / 2 = 2, clamped to 1, and the lone 0.25 is dropped.
  EXPECT_EQ(*kept, (std::vector<float>{0.5f, 1.0f}));
}

TEST(ImportDecodeLoop, BlocksAcrossBuffersMatchOneWholeBuffer) {
  // The converter's output must not depend on how the decoder cut its buffers.
  std::vector<float> tone(48000 * 3);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(i * 0.05));
  ScriptedDecoder whole({{48000, 1, tone}});
  std::vector<ScriptedDecoder::Buffer> pieces;
  // 144000 samples cut into 1152-sample pieces make exactly 125 buffers.
  for (std::size_t at = 0; at < tone.size(); at += 1152) {
    pieces.push_back({48000, 1, std::vector<float>(tone.begin() + at, tone.begin() + std::min(tone.size(), at + 1152))});
  }
  ScriptedDecoder cut(pieces);
  auto a = decode_to_16k(whole);
  auto b = decode_to_16k(cut);
  ASSERT_TRUE(a && b);
  // Three seconds at 48 kHz become 48000 samples at 16 kHz.
  EXPECT_EQ(a->size(), 48000u);
  EXPECT_EQ(*a, *b);
}

TEST(ImportDecodeLoop, ConvertedSamplesLeaveWhileTheFileIsStillBeingRead) {
  // 2 s of 48 kHz stereo in decoder-sized buffers, as planes: the sink has all but the converter's
  // last block by the time the decoder reaches the end, and the pieces are the whole conversion.
  std::vector<float> left(96000), right(96000);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = 0.5f * static_cast<float>(std::sin(i * 0.03));
    right[i] = 0.25f * static_cast<float>(std::cos(i * 0.011));
  }
  class PlanarDecoder final : public AudioDecoder {
   public:
    // Holds references only: sunk_ is the test's sink vector, so next() can record how much output
    // had left before each read.
    PlanarDecoder(const std::vector<float>& l, const std::vector<float>& r, const std::vector<float>& sunk)
        : l_(l), r_(r), sunk_(sunk) {}
    voxmere::Result<std::optional<DecodedBuffer>> next() override {
      // The size is recorded on every call, including the final one that reports the end, so the
      // last entry shows what was sunk before the end of the file was seen.
      sunk_at_call.push_back(sunk_.size());
      if (at_ >= l_.size()) return std::optional<DecodedBuffer>{};
      const std::size_t n = std::min<std::size_t>(1152, l_.size() - at_);
      // The plane pointers live in a member so they stay valid after next() returns; the buffer
      // carries no interleaved samples, only planes and a frame count n.
      planes_ = {l_.data() + at_, r_.data() + at_};
      at_ += n;
      return DecodedBuffer{48000, 2, {}, planes_, n};
    }
    std::vector<std::size_t> sunk_at_call;

   private:
    const std::vector<float>& l_;
    const std::vector<float>& r_;
    const std::vector<float>& sunk_;
    std::vector<const float*> planes_;
    std::size_t at_ = 0;
  };
  std::vector<float> sunk;
  PlanarDecoder planar(left, right, sunk);
  auto count = decode_to_16k(planar, [&](std::span<const float> out) -> voxmere::Result<void> {
    sunk.insert(sunk.end(), out.begin(), out.end());
    return {};
  });
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 32000u);
  EXPECT_EQ(sunk.size(), 32000u);
  ASSERT_GE(planar.sunk_at_call.size(), 2u);
  const std::size_t before_end = planar.sunk_at_call.back();
  // At most one converter block, kImportBlock input frames at 48 kHz or a third as many outputs,
  // plus 256 samples of slack may still be pending when the decoder reaches its end.
  EXPECT_GE(before_end, 32000u - kImportBlock / 3 - 256) << "the output waited for the end of the file";

  // The same frames interleaved, in one buffer, give the same samples.
  std::vector<float> interleaved;
  for (std::size_t i = 0; i < left.size(); ++i) {
    interleaved.push_back(left[i]);
    interleaved.push_back(right[i]);
  }
  ScriptedDecoder whole({{48000, 2, interleaved}});
  auto all = decode_to_16k(whole);
  ASSERT_TRUE(all) << all.error().message;
  // The planar buffers and the interleaved whole buffer must give bit-identical output.
  EXPECT_EQ(*all, sunk);
}

TEST(ImportDecodeLoop, AFailingSinkEndsTheDecode) {
  ScriptedDecoder long_file({{44100, 1, std::vector<float>(44100 * 3, 0.25f)}});
  int calls = 0;
  auto count = decode_to_16k(long_file, [&](std::span<const float>) -> voxmere::Result<void> {
    ++calls;
    return tl::make_unexpected(voxmere::TranscriptionError::audio("Failed to write mixed.wav: disk full"));
  });
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "Failed to write mixed.wav: disk full");
  // Exactly one call shows that the first failing write stops the decode and that its error is
  // returned unchanged.
  EXPECT_EQ(calls, 1);
}

}  // namespace
