// The Parakeet model end to end on the generated Parakeet-shaped networks: the audio scripts which
// tokens the decoder-joint emits on each frame (see scripts/fixtures/make_parakeet_fixture.py), and
// the decoder-joint emits "<ERR>" whenever the decoding loop feeds it a wrong previous token, target
// length or state.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <thread>
#include <utility>

#include "orvane/onnx/parakeet.h"
#include "support/parakeet_script.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using orvane::TimestampGranularity;
using orvane::TranscriptionSegment;
using orvane::onnx::parakeet::ParakeetModel;
using orvane::onnx::session::Quantization;

constexpr std::size_t FRAME = 1280;
constexpr int BLANK = 1024;

fs::path fixture_dir() { return fs::path(VOXMERE_FIXTURE_DIR) / "parakeet"; }
fs::path parts_dir() { return fs::path(VOXMERE_FIXTURE_DIR) / "parakeet-parts"; }

float frame_time(int frame) { return static_cast<float>(frame) * 0.08f; }

using parakeet_script::Emit;
using parakeet_script::Script;

class ParakeetModelTest : public orvane_test::FixtureModelTest {};

TEST_F(ParakeetModelTest, LoadsVocabularyAndBlank) {
  EXPECT_EQ(model().vocab_size(), 1025u);
  EXPECT_EQ(model().blank_id(), BLANK);
  EXPECT_EQ(model().vocabulary()[1], " Hello");
  EXPECT_EQ(model().vocabulary()[7], " ");
  auto caps = model().capabilities();
  EXPECT_EQ(caps.display_name, "Parakeet");
  EXPECT_EQ(caps.engine_id, "parakeet");
  ASSERT_EQ(caps.languages.size(), 1u);
  EXPECT_EQ(caps.languages[0], "en");
  EXPECT_TRUE(caps.supports_timestamps);
}

// The text and times of one utterance at all three granularities.
TEST_F(ParakeetModelTest, TranscribesScriptedUtteranceAtEveryGranularity) {
  Script script(16);
  script.tokens(1, {1}).tokens(2, {8}).tokens(4, {9}).tokens(5, {10}).tokens(6, {11, 12});
  script.tokens(8, {13}).tokens(10, {14}).tokens(12, {5}).tokens(13, {6});
  const std::string text = "Hello. How are you? Fine 3.5 hello";

  auto tokens = model().infer(script.samples(), TimestampGranularity::Token);
  ASSERT_TRUE(tokens) << tokens.error().to_string();
  EXPECT_EQ(tokens->text, text);
  const std::vector<TranscriptionSegment> expected_tokens = {
      {" Hello", frame_time(1), frame_time(2)}, {".", frame_time(2), frame_time(4)},
      {" How", frame_time(4), frame_time(5)},   {" are", frame_time(5), frame_time(6)},
      {" you", frame_time(6), frame_time(6)},   {"?", frame_time(6), frame_time(8)},
      {" Fine", frame_time(8), frame_time(10)}, {" 3.5", frame_time(10), frame_time(12)},
      {" hel", frame_time(12), frame_time(13)}, {"lo", frame_time(13), frame_time(13) + 0.05f},
  };
  ASSERT_TRUE(tokens->segments);
  EXPECT_EQ(*tokens->segments, expected_tokens);

  auto words = model().infer(script.samples(), TimestampGranularity::Word);
  ASSERT_TRUE(words) << words.error().to_string();
  EXPECT_EQ(words->text, text);
  const std::vector<TranscriptionSegment> expected_words = {
      {"Hello.", frame_time(1), frame_time(4)}, {"How", frame_time(4), frame_time(5)},
      {"are", frame_time(5), frame_time(6)},    {"you?", frame_time(6), frame_time(8)},
      {"Fine", frame_time(8), frame_time(10)},  {"3.5", frame_time(10), frame_time(12)},
      {"hello", frame_time(12), frame_time(13) + 0.05f},
  };
  ASSERT_TRUE(words->segments);
  EXPECT_EQ(*words->segments, expected_words);

  auto sentences = model().infer(script.samples(), TimestampGranularity::Segment);
  ASSERT_TRUE(sentences) << sentences.error().to_string();
  const std::vector<TranscriptionSegment> expected_sentences = {
      {"Hello.", frame_time(1), frame_time(4)},
      {"How are you?", frame_time(4), frame_time(8)},
      {"Fine 3.5", frame_time(8), frame_time(12)},
      {"hello", frame_time(12), frame_time(13) + 0.05f},
  };
  ASSERT_TRUE(sentences->segments);
  EXPECT_EQ(*sentences->segments, expected_sentences);

  // transcribe_raw is token-granularity infer with no padding.
  auto raw = model().transcribe_raw(script.samples(), orvane::TranscribeParams{});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, *tokens);
}

TEST_F(ParakeetModelTest, EmptyAndShortInputsGiveEmptyText) {
  for (std::size_t n : {0u, 1u, 1279u}) {
    std::vector<float> samples(n, 0.0f);
    auto result = model().transcribe_raw(samples, {});
    ASSERT_TRUE(result) << n << ": " << result.error().to_string();
    EXPECT_EQ(result->text, "");
    EXPECT_TRUE(result->segments && result->segments->empty());
  }
}

TEST_F(ParakeetModelTest, FrameTwentyFiveIsTwoSeconds) {
  Script script(27);
  script.tokens(25, {3});
  auto result = model().infer(script.samples(), TimestampGranularity::Token);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(result->segments->size(), 1u);
  EXPECT_EQ((*result->segments)[0].start, 2.0f);
  EXPECT_EQ((*result->segments)[0].end, 2.0f + 0.05f);
}

// The meeting tests' sentence carries a stretch of 1.0 between non-positive samples, and where the
// capture began decides on which samples the frames start. Frames inside the stretch share one
// frame id and say "Hello" once; a frame that starts 2 to 33 samples before its end reads its id
// from past the stretch and says "Hello" again; one that starts on its last sample also reads its
// token from past it: the sentence's first sample there is clipped to 0, "<unk>". These are the
// only three texts.
TEST_F(ParakeetModelTest, AStretchOfOneSaysHelloByWhereTheFramesStart) {
  constexpr std::size_t kStretch = 3200;
  const struct {
    std::size_t frame_starts_before_end;  // 0: the stretch ends on a frame boundary
    const char* text;
  } cases[] = {{0, "Hello"}, {1, "Hello<unk>"}, {2, "Hello Hello"}, {33, "Hello Hello"}, {34, "Hello"}, {640, "Hello"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_starts_before_end);
    const std::size_t end = 4 * FRAME + c.frame_starts_before_end;
    std::vector<float> samples(8 * FRAME, -0.25f);
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(end - kStretch),
              samples.begin() + static_cast<std::ptrdiff_t>(end), 1.0f);
    samples[end] = 0.0f;
    auto result = model().infer(samples, TimestampGranularity::Word);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, c.text);
  }
}

TEST_F(ParakeetModelTest, AllBlankAudioGivesEmptyTextAfterOneStepPerFrame) {
  Script script(7);
  auto& stats = orvane::onnx::session::thread_run_stats();
  const auto before = stats.calls;
  auto result = model().infer(script.samples(), TimestampGranularity::Word);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "");
  ASSERT_TRUE(result->segments);
  EXPECT_TRUE(result->segments->empty());
  // Preprocessor, encoder, then one decoder-joint run per frame.
  EXPECT_EQ(stats.calls - before, 2u + 7u);
}

TEST_F(ParakeetModelTest, AtMostTenSymbolsPerFrameAndBlankResetsTheCount) {
  Script script(6);
  // Frame 1 asks for 12 tokens (ids 20..31): ten are emitted, then the search moves on without a blank.
  script.tokens(1, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
  // Frame 2: three tokens, then a blank resets the count; frame 3 may emit ten again.
  script.tokens(2, {40, 41, 42});
  script.tokens(3, {50, 51, 52, 53, 54, 55, 56, 57, 58, 59});
  auto result = model().infer(script.samples(), TimestampGranularity::Token);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text,
            "w20 w21 w22 w23 w24 w25 w26 w27 w28 w29 w40 w41 w42 w50 w51 w52 w53 w54 w55 w56 w57 w58 w59");
  const auto& segments = *result->segments;
  ASSERT_EQ(segments.size(), 23u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(segments[i].start, frame_time(1)) << i;
  for (std::size_t i = 10; i < 13; ++i) EXPECT_EQ(segments[i].start, frame_time(2)) << i;
  for (std::size_t i = 13; i < 23; ++i) EXPECT_EQ(segments[i].start, frame_time(3)) << i;
}

TEST_F(ParakeetModelTest, TiesGoToTheHigherId) {
  Script script(5);
  script.at(1, {{3, 5}});      // " world" ties with " hel": id 5 wins
  script.at(2, {{6, BLANK}});  // "lo" ties with the blank: the blank wins, nothing is emitted
  script.at(3, {{13, 2}});     // " Fine" ties with ",": id 13 wins
  auto result = model().infer(script.samples(), TimestampGranularity::Token);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "hel Fine");
}

TEST_F(ParakeetModelTest, BlankStepsKeepPreviousTokenAndState) {
  // Blank frames between emissions: any wrong feed after a blank shows as "<ERR>".
  Script script(12);
  script.tokens(1, {15, 16}).tokens(4, {17}).tokens(5, {18}).tokens(9, {19});
  auto result = model().infer(script.samples(), TimestampGranularity::Token);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "it's x- y");
}

TEST_F(ParakeetModelTest, TranscribeWithPrependsQuarterSecondAndShiftsTimes) {
  // 1120 samples of our own plus the 4000 of padding put our frame 0 at encoder frame 4.
  Script script(5);
  script.tokens(1, {3});
  std::vector<float> samples(1120, 0.0f);
  samples.insert(samples.end(), script.samples().begin(), script.samples().end());
  auto result = model().transcribe_with(samples);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "world");
  ASSERT_EQ(result->segments->size(), 1u);
  EXPECT_EQ((*result->segments)[0].start, std::fmax(frame_time(5) + -0.25f, 0.0f));
  EXPECT_EQ((*result->segments)[0].end, std::fmax(frame_time(5) + 0.05f + -0.25f, 0.0f));

  orvane::onnx::parakeet::ParakeetParams words;
  words.granularity = TimestampGranularity::Word;
  auto worded = model().transcribe_with(samples, words);
  ASSERT_TRUE(worded);
  ASSERT_EQ(worded->segments->size(), 1u);
  EXPECT_EQ((*worded->segments)[0].text, "world");
}

TEST_F(ParakeetModelTest, SingleStepsFollowTheNetworkInterface) {
  auto state = model().create_decoder_state();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->state_1.shape, (std::array<std::int64_t, 3>{2, 1, 8}));
  EXPECT_EQ(state->state_1.data, std::vector<float>(16, 0.0f));

  Script script(1);
  script.tokens(0, {3});
  std::vector<float> frame(script.samples().begin(), script.samples().begin() + 1024);
  // The first step of an utterance feeds the blank as the previous token.
  auto step = model().decode_step({}, *state, frame);
  ASSERT_TRUE(step) << step.error().to_string();
  ASSERT_EQ(step->logits.size(), 1025u + 5u);
  EXPECT_EQ(step->logits[3], 10.0f);
  EXPECT_EQ(step->logits[1023], 0.0f);
  EXPECT_EQ(step->logits[1025], 100.0f);
  EXPECT_EQ(step->state_1.data[0], 1.0f);  // one token emitted on this frame

  // Feeding a token that was never emitted is caught by the fixture.
  const std::int32_t wrong[] = {7};
  auto bad = model().decode_step(wrong, *state, frame);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->logits[1023], 10.0f);
}

TEST_F(ParakeetModelTest, DecodeTokensSkipsUnknownIdsButKeepsTheirTimes) {
  auto decoded = model().decode_tokens({1, 5000, -1, 2, 3}, {0, 1, 2, 25, 26});
  EXPECT_EQ(decoded.text, "Hello, world");
  EXPECT_EQ(decoded.tokens, (std::vector<std::string>{" Hello", ",", " world"}));
  EXPECT_EQ(decoded.timestamps,
            (std::vector<float>{0.0f, frame_time(1), frame_time(2), 2.0f, frame_time(26)}));
  auto empty = model().decode_tokens({}, {});
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.tokens.empty());
  EXPECT_TRUE(empty.timestamps.empty());
}

TEST_F(ParakeetModelTest, ConcurrentDecodesShareTheModel) {
  // The model is only read by a decode, and the clean-up expression is compiled once for all threads.
  Script script(8);
  script.tokens(1, {1, 2}).tokens(3, {3, 4}).tokens(5, {15, 16});
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] {
      auto result = model().infer(script.samples(), TimestampGranularity::Segment);
      texts[i] = result ? result->text : result.error().to_string();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& text : texts) EXPECT_EQ(text, "Hello, world! it's");
}

// Model directories put together from the generated parts.
class ParakeetVariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(fixture_dir())) {
      fs::copy_file(entry.path(), dir_.path() / entry.path().filename());
    }
  }
  void replace(const std::string& file, const std::string& part) {
    fs::copy_file(parts_dir() / part, dir_.path() / file, fs::copy_options::overwrite_existing);
  }
  orvane_test::TempDir dir_;
};

TEST_F(ParakeetVariantTest, PlainFilesAreUsedWhenQuantisedOnesAreMissing) {
  fs::rename(dir_.path() / "encoder-model.int8.onnx", dir_.path() / "encoder-model.onnx");
  fs::rename(dir_.path() / "decoder_joint-model.int8.onnx", dir_.path() / "decoder_joint-model.onnx");
  orvane_test::LogCapture log;
  auto model = ParakeetModel::load(dir_.path(), Quantization::Int8);
  ASSERT_TRUE(model) << model.error().to_string();
  const auto candidate = (dir_.path() / "encoder-model.int8.onnx").string();
  EXPECT_TRUE(log.contains(orvane::log::Level::Warn,
                           "int8 model not found at " + candidate + ", falling back to encoder-model.onnx"));
  EXPECT_TRUE(log.contains(orvane::log::Level::Warn,
                           "int8 model not found at " + (dir_.path() / "decoder_joint-model.int8.onnx").string() +
                               ", falling back to decoder_joint-model.onnx"));
  EXPECT_TRUE(log.contains(orvane::log::Level::Info, "Loaded vocabulary with 1025 tokens, blank_idx=1024"));
  Script script(3);
  script.tokens(1, {1});
  auto result = model->infer(script.samples(), TimestampGranularity::Token);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "Hello");
}

TEST_F(ParakeetVariantTest, LoadFailures) {
  {
    std::ofstream(dir_.path() / "vocab.txt") << "a 0\nb 1\n";
    auto model = ParakeetModel::load(dir_.path());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), orvane::error::TranscribeError::Kind::Io);
    EXPECT_EQ(model.error().to_string(), "Missing <blk> token in vocabulary");
  }
  {
    std::ofstream(dir_.path() / "vocab.txt") << "a 0\n<blk> 5000000\n";
    auto model = ParakeetModel::load(dir_.path());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), orvane::error::TranscribeError::Kind::Config);
  }
  {
    fs::remove(dir_.path() / "nemo128.onnx");
    auto model = ParakeetModel::load(dir_.path());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().to_string(),
              "inference error: File at `" + (dir_.path() / "nemo128.onnx").string() + "` does not exist");
  }
}

// Files that are not regular files fail the load at once instead of blocking it or reading for ever.
TEST_F(ParakeetVariantTest, FifoAndDeviceFilesFailWithoutBlocking) {
  for (const char* file : {"encoder-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    const fs::path path = dir_.path() / file;
    const fs::path saved = dir_.path() / "saved";
    fs::rename(path, saved);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    auto from_fifo = ParakeetModel::load(dir_.path());
    ASSERT_FALSE(from_fifo) << file;
    EXPECT_NE(from_fifo.error().to_string().find("is not a regular file"), std::string::npos)
        << from_fifo.error().to_string();
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
    auto from_device = ParakeetModel::load(dir_.path());
    ASSERT_FALSE(from_device) << file;
    EXPECT_NE(from_device.error().to_string().find("is not a regular file"), std::string::npos);
    fs::remove(path);
    fs::rename(saved, path);
  }
  EXPECT_TRUE(ParakeetModel::load(dir_.path()));
}

TEST_F(ParakeetVariantTest, EncodedLengthZeroRunsNoDecoderStep) {
  replace("encoder-model.int8.onnx", "encoder-zero-length.onnx");
  auto model = ParakeetModel::load(dir_.path());
  ASSERT_TRUE(model) << model.error().to_string();
  Script script(4);
  script.tokens(1, {1});
  auto& stats = orvane::onnx::session::thread_run_stats();
  const auto before = stats.calls;
  auto result = model->infer(script.samples(), TimestampGranularity::Token);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(stats.calls - before, 2u);
}

TEST_F(ParakeetVariantTest, EncodedLengthsTheOutputCannotBackAreErrors) {
  for (const char* part : {"encoder-long-length.onnx", "encoder-negative-length.onnx"}) {
    replace("encoder-model.int8.onnx", part);
    auto model = ParakeetModel::load(dir_.path());
    ASSERT_TRUE(model) << model.error().to_string();
    Script script(4);
    script.tokens(3, {1});
    auto result = model->infer(script.samples(), TimestampGranularity::Token);
    ASSERT_FALSE(result) << part;
    EXPECT_EQ(result.error().kind(), orvane::error::TranscribeError::Kind::Inference) << part;
  }
}

TEST_F(ParakeetVariantTest, DecoderWithoutSecondStateFailsStateCreation) {
  replace("decoder_joint-model.int8.onnx", "decoder-no-state-2.onnx");
  auto model = ParakeetModel::load(dir_.path());
  ASSERT_TRUE(model) << model.error().to_string();
  auto state = model->create_decoder_state();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().to_string(), "inference error: Missing input: input_states_2");
  Script script(2);
  auto result = model->infer(script.samples(), TimestampGranularity::Token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "inference error: Missing input: input_states_2");
}

}  // namespace
