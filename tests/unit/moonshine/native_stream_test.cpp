// The Moonshine native stream over the process-wide model cache and the stand-in runtime: pieces of
// at most 8000 samples, partial and final text, the strict cancel rule, failures, and ending.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "engine/engine.h"
#include "engine/native_stream.h"
#include "engine/admission.h"
#include "moonshine_support.h"
#include "support/blocked_write.h"
#include "unit/engine/support.h"

namespace {

namespace fs = std::filesystem;
using moonshine_test::Trace;
using moonshine_test::use_standin;
using voxmere::TranscriptionError;
using voxmere::engine::native_stream::NativeStream;
using voxmere::models::ModelId;
using voxmere::testing::levels_audio;
using voxmere::testing::lines_starting;

// Counts the non-overlapping matches of `pattern` as the distance from the first regex iterator to
// the end iterator; the tests use it to count timing lines in captured standard error.
std::size_t count_matches(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

class NativeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { voxmere::testing::install_moonshine(root.path()); }
  // Each test starts from an empty cache, so the model is loaded from this test's directory.
  void TearDown() override { EXPECT_TRUE(voxmere::engine::unload_model(ModelId::MoonshineTinyEn)); }

  // Any opening error is reported through the expectation, with its message, and turned into an
  // empty optional, so callers need only ASSERT on the result.
  std::optional<NativeStream> open(bool partials) {
    auto stream = NativeStream::with_partials(root.path(), cancel, partials);
    EXPECT_TRUE(stream) << stream.error().message;
    if (!stream) return std::nullopt;
    return std::move(*stream);
  }
  // The trace line that loading this directory's model produces; decode_incomplete_lines follows
  // `partials`, and the arrow's id reads as "t" because Trace::calls folds ids into their letters.
  std::string load_line(bool partials) const {
    return "load dir=" + (root / "moonshine-tiny-en").string() +
           " arch=0 options=return_audio_data=false,decode_incomplete_lines=" + (partials ? "true" : "false") +
           " version=30000 -> t";
  }

  voxmere::testing::TempDir root;
  moonshine_test::ScopedEnv library = use_standin();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(NativeStreamTest, PushesFullPiecesOnlyWhenMoreSamplesArriveAndReadsAfterEach) {
  Trace trace;
  engine_test::StderrCapture err;
  {
    auto stream = open(true);
    ASSERT_TRUE(stream);
    // 20000 samples into a fresh stream: two pieces go out, each read back; 4000 stay pending.
    std::vector<float> audio = levels_audio({0.5f, 0.05f, 0.2f});
    // Resizing fixes the length at 20000, two full pieces of 8000 plus 4000.
    audio.resize(20000);
    auto partial = stream->feed(audio, false);
    ASSERT_TRUE(partial) << partial.error().message;
    EXPECT_EQ(*partial, std::optional<std::string>("loud quiet"));
    EXPECT_EQ(stream->pending_samples(), 4000u);

    // Filling the piece exactly pushes nothing: that waits for more samples or the final feed.
    auto none = stream->feed(std::vector<float>(4000, 0.2f), false);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(stream->pending_samples(), 8000u);

    // A final feed without samples pushes what is pending and returns the whole text.
    auto final = stream->feed({}, true);
    ASSERT_TRUE(final) << final.error().message;
    EXPECT_EQ(*final, std::optional<std::string>("loud quiet steady"));
    EXPECT_EQ(stream->pending_samples(), 0u);

    auto again = stream->feed({}, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), TranscriptionError::busy("Speech stream already finalized"));
  }
  // The trace was started before opening, so it shows both loads: the cached model without partial
  // text and its instance with it. The two pushes during the first feed are each read back; the
  // final feed pushes the third piece, stops, and reads once more. The stream is freed when the
  // inner scope ends.
  EXPECT_EQ(trace.calls(), (std::vector<std::string>{
                               load_line(false),  // the cached model
                               load_line(true),   // its instance for partial text
                               "create_stream t flags=0 -> s",
                               "start_stream t s -> 0",
                               "add_audio t s count=8000 rate=16000 flags=0 -> 0",
                               "transcribe_stream t s flags=0 -> 0 lines=1 text=\" loud\"",
                               "add_audio t s count=8000 rate=16000 flags=0 -> 0",
                               "transcribe_stream t s flags=0 -> 0 lines=1 text=\" loud quiet\"",
                               "add_audio t s count=8000 rate=16000 flags=0 -> 0",
                               "stop_stream t s -> 0",
                               "transcribe_stream t s flags=0 -> 0 lines=1 text=\" loud quiet steady\"",
                               "free_stream t s -> 0",
                           }));
  // One prepare line from opening, and one inference line for each read: two partial reads and the
  // final read.
  const std::string text = err.text();
  EXPECT_EQ(count_matches(text, std::regex(R"(\[speech-timing\] native_stream_prepare_ms=\d+\.\d{3}\n)")), 1u) << text;
  EXPECT_EQ(count_matches(text, std::regex(R"(\[speech-timing\] interactive=true native_stream=true )"
                                           R"(model_wait_ms=\d+\.\d{3} inference_ms=\d+\.\d{3}\n)")),
            3u)
      << text;
}

TEST_F(NativeStreamTest, PartialTextGrowsPieceByPieceAcrossLines) {
  auto stream = open(true);
  ASSERT_TRUE(stream);
  // Seven pieces fed one at a time: each feed pushes the piece before it. Four pieces make a line.
  std::vector<std::optional<std::string>> texts;
  for (float level : {0.5f, 0.05f, 0.0f, 0.2f, 0.5f, 0.5f, 0.05f}) {
    auto text = stream->feed(levels_audio({level}), false);
    ASSERT_TRUE(text) << text.error().message;
    texts.push_back(*text);
  }
  EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{std::nullopt, "loud", "loud quiet", "loud quiet",
                                                            "loud quiet steady", "loud quiet steady loud",
                                                            "loud quiet steady loud loud"}));
  // The final feed pushes the seventh, still pending piece, so its "quiet" appears only here.
  auto final = stream->feed({}, true);
  ASSERT_TRUE(final);
  EXPECT_EQ(*final, std::optional<std::string>("loud quiet steady loud loud quiet"));
}

TEST_F(NativeStreamTest, RecognitionAndPreviewStreamsRunSideBySide) {
  Trace trace;
  auto recognition = open(false);
  auto preview = open(true);
  ASSERT_TRUE(recognition && preview);
  const auto audio = levels_audio({0.5f, 0.2f, 0.5f});
  // Slices of 3000 samples each, with the last one cut to what is left, so pieces are filled
  // across several feeds.
  for (std::size_t at = 0; at < audio.size(); at += 3000) {
    auto part = std::span<const float>(audio).subspan(at, std::min<std::size_t>(3000, audio.size() - at));
    auto none = recognition->feed(part, false);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);  // the recognition stream never gives partial text
    ASSERT_TRUE(preview->feed(part, false));
  }
  EXPECT_EQ(*recognition->feed({}, true), std::optional<std::string>("loud steady loud"));
  EXPECT_EQ(*preview->feed({}, true), std::optional<std::string>("loud steady loud"));

  // Two transcribers (the model and its partial instance), one stream on each.
  const auto raw = trace.raw();
  const auto loads = lines_starting(raw, "load ");
  const auto creates = lines_starting(raw, "create_stream ");
  ASSERT_EQ(loads.size(), 2u);
  ASSERT_EQ(creates.size(), 2u);
  // Comparing the raw create lines up to " flags" keeps their transcriber ids, which must differ:
  // each stream lives on its own transcriber.
  EXPECT_NE(creates[0].substr(0, creates[0].find(" flags")), creates[1].substr(0, creates[1].find(" flags")));
}

TEST_F(NativeStreamTest, OnceCancelledEveryFeedFailsWithoutPushingAudio) {
  auto stream = open(true);
  ASSERT_TRUE(stream);
  // A single piece of exactly 8000 samples is only held pending, so nothing is pushed before the
  // cancel.
  ASSERT_TRUE(stream->feed(levels_audio({0.5f}), false));
  // Started only after that first feed, the trace holds only what happens once the flag is raised.
  Trace trace;
  cancel->store(true);
  for (bool finish : {false, true}) {
    for (std::size_t count : {0u, 1u, 20000u}) {
      auto fed = stream->feed(std::vector<float>(count, 0.5f), finish);
      ASSERT_FALSE(fed);
      EXPECT_EQ(fed.error(), TranscriptionError::busy("Dictation cancelled")) << count;
    }
  }
  // Even the refused 20000-sample feeds add nothing to what is pending.
  EXPECT_EQ(stream->pending_samples(), 8000u);
  EXPECT_TRUE(trace.calls().empty());
  // The raised flag refuses opening too; ending the stream still frees its runtime stream.
  auto refused = NativeStream::with_partials(root.path(), cancel, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TranscriptionError::busy("Dictation cancelled"));
  // Destroying the stream is the only call that reaches the runtime after the cancel.
  stream.reset();
  EXPECT_EQ(trace.calls(), std::vector<std::string>{"free_stream t s -> 0"});
}

// A host that does not read standard error: every piece's timing line stays in the process, yet each
// feed returns and leaves the model's gate and lock free for the next user.
TEST_F(NativeStreamTest, AStandardErrorNobodyReadsLeavesTheGateFree) {
  auto stream = open(true);
  ASSERT_TRUE(stream);
  test_common::UnreadStderr unread;
  voxmere::log_speech("before the stream");
  // Waits until a thread of this process is stuck writing to standard error, which shows the
  // unread pipe is full before any feed runs.
  ASSERT_TRUE(engine_test::eventually(
      [] { return test_common::thread_blocked_in_write(::getpid(), STDERR_FILENO); }, std::chrono::seconds(60)));
  // The admission gate is indexed by model id; entering it from another thread checks that no feed
  // left it held.
  auto& gate = voxmere::engine::MODEL_ADMISSION[static_cast<std::size_t>(ModelId::MoonshineTinyEn)];
  for (bool finish : {false, true}) {
    auto fed = std::async(std::launch::async, [&] { return stream->feed(levels_audio({0.5f, 0.2f, 0.05f, 0.5f}), finish); });
    ASSERT_EQ(fed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a feed waited for standard error";
    ASSERT_TRUE(fed.get());
    // Run on its own thread with a time limit, so a gate that was left occupied fails the test
    // instead of hanging it.
    auto next = std::async(std::launch::async, [&] { return gate.enter_with_policy(true, nullptr, false).has_value(); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the gate stayed occupied";
    EXPECT_TRUE(next.get());
  }
  // The timing lines are read only after draining the pipe, since they stayed queued while nobody
  // read it.
  const std::string text = unread.drain();
  EXPECT_EQ(count_matches(text, std::regex(R"(\[speech-timing\] interactive=true native_stream=true model_wait_ms=)")),
            8u)  // three pieces read during the first feed, four more and the final read during the second
      << text;
}

TEST_F(NativeStreamTest, FailedFeedKeepsItsPendingSamplesAndEndingStillFrees) {
  auto stream = open(false);
  ASSERT_TRUE(stream);
  Trace trace("add=-6,free_stream=5");
  engine_test::StderrCapture err;
  auto fed = stream->feed(std::vector<float>(8001, 0.5f), false);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), TranscriptionError::model("stand-in failure -6"));
  // The piece whose push failed still counts as pending.
  EXPECT_EQ(stream->pending_samples(), 8000u);
  // Cleanup runs in the destructor, which has no result to return, so the failed free_stream is
  // only logged.
  stream.reset();
  EXPECT_EQ(trace.calls(), (std::vector<std::string>{"add_audio t s count=8000 rate=16000 flags=0 -> -6",
                                                     "free_stream t s -> 5"}));
  const std::string text = err.text();
  EXPECT_NE(text.find("[speech] native stream cleanup failed code=5\n"), std::string::npos) << text;
}

TEST_F(NativeStreamTest, FinalReadFailuresComeBackAsTheBindingReportsThem) {
  struct Row {
    std::string faults;
    TranscriptionError error;
  };
  const Row rows[] = {
      {"unfinished_final", TranscriptionError::model("Moonshine final transcript contains an unfinished line")},
      {"stop=-7", TranscriptionError::model("stand-in failure -7")},
      {"null_transcript", TranscriptionError::not_loaded("Moonshine transcription returned a null transcript")},
  };
  for (const Row& row : rows) {
    auto stream = open(false);
    ASSERT_TRUE(stream);
    // Two pieces: one is pushed and one is held, so the final feed has audio to push before it
    // stops.
    ASSERT_TRUE(stream->feed(levels_audio({0.5f, 0.5f}), false));
    // Faults are set only after the first feed, so they strike the final feed alone.
    Trace trace(row.faults);
    auto final = stream->feed({}, true);
    ASSERT_FALSE(final) << row.faults;
    EXPECT_EQ(final.error(), row.error) << row.faults;
    // The stream counts as finished even so.
    EXPECT_EQ(stream->feed({}, false).error(), TranscriptionError::busy("Speech stream already finalized"));
  }
}

TEST_F(NativeStreamTest, HoldsALeaseAndFailsToOpenAsTheCacheAndRuntimeDo) {
  {
    auto stream = open(false);
    ASSERT_TRUE(stream);
    // The open stream holds a lease on the cached model, so unloading is refused until the stream
    // is destroyed.
    EXPECT_EQ(voxmere::engine::unload_model(ModelId::MoonshineTinyEn).error(),
              TranscriptionError::busy("Model is in use by a recording or transcription"));
  }
  EXPECT_TRUE(voxmere::engine::unload_model(ModelId::MoonshineTinyEn));

  {
    Trace trace("create=-4");
    auto refused = NativeStream::with_partials(root.path(), cancel, false);
    ASSERT_FALSE(refused);
    // Failing to create the runtime stream refuses the open with the runtime's code.
    EXPECT_EQ(refused.error(), TranscriptionError::model("stand-in failure -4"));
  }
  {
    Trace trace("start=-5");
    auto refused = NativeStream::with_partials(root.path(), cancel, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TranscriptionError::model("stand-in failure -5"));
    // When starting fails, the stream that was already created is freed before the open returns.
    EXPECT_EQ(trace.calls().back(), "free_stream t s -> 0");
  }

  voxmere::testing::TempDir empty;
  // The refused opens above still loaded the model, which is unloaded here so the next open must
  // read the empty directory.
  EXPECT_TRUE(voxmere::engine::unload_model(ModelId::MoonshineTinyEn));
  auto missing = NativeStream::with_partials(empty.path(), cancel, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TranscriptionError::not_loaded(
                                 "Model moonshine-tiny-en is not ready (state: not-downloaded). Download it first."));
}

}  // namespace
