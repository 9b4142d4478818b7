// The Moonshine runtime binding against the stand-in runtime: where the library is looked for, how
// it is opened and refused, what each entry point is passed, and how transcripts are copied.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/moonshine.h"
#include "moonshine_support.h"
#include "unit/engine/support.h"

namespace {

namespace fs = std::filesystem;
using moonshine_test::ScopedEnv;
using moonshine_test::Trace;
using moonshine_test::use_standin;
using voxmere::TranscriptionError;
using voxmere::engine::moonshine::MoonshineApi;
using voxmere::engine::moonshine::MoonshineTranscriber;
using voxmere::engine::moonshine::runtime_candidates;
using voxmere::testing::levels_audio;
using voxmere::testing::TempDir;
namespace streaming = voxmere::engine::moonshine::streaming;

// RTLD_NOLOAD returns a handle only when the library is already mapped in this process, and never
// loads it. The extra reference that lookup adds is dropped again at once. The tests use this to
// prove a failed load closed its library.
bool library_is_open(const fs::path& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  ::dlclose(handle);
  return true;
}

// A model directory holding the Moonshine files the stand-in expects.
struct MoonshineModel {
  // install_moonshine writes the model files under the temporary root; dir() is the
  // "moonshine-tiny-en" folder inside it.
  MoonshineModel() { voxmere::testing::install_moonshine(root.path()); }
  fs::path dir() const { return root / "moonshine-tiny-en"; }
  TempDir root;
};

// On failure this records a non-fatal error with the load message and returns null, so callers can
// ASSERT on the pointer and stop there.
std::unique_ptr<MoonshineTranscriber> load(const fs::path& dir, bool partials = false) {
  auto loaded = MoonshineTranscriber::load_with_partials(dir, partials);
  EXPECT_TRUE(loaded) << loaded.error().message;
  return loaded ? std::move(*loaded) : nullptr;
}

// runtime_candidates takes the environment value and the executable path. The environment value
// comes first when set. Then come libmoonshine.so beside the executable and in its "moonshine"
// subfolder. A relative value is joined to the working directory. A value that is not UTF-8 is
// dropped. An executable with no folder adds nothing, and with neither input the list is empty.
TEST(MoonshineSearch, CandidatesInSearchOrder) {
  const std::string cwd = fs::current_path().string();
  const fs::path exe = "/opt/app/voxmere";
  struct Row {
    const char* name;
    const char* env;
    std::optional<fs::path> exe;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"beside the executable", nullptr, exe, {"/opt/app/libmoonshine.so", "/opt/app/moonshine/libmoonshine.so"}},
      {"environment first", "/x/lib.so", exe, {"/x/lib.so", "/opt/app/libmoonshine.so", "/opt/app/moonshine/libmoonshine.so"}},
      {"relative environment value made absolute", "lib.so", std::nullopt, {cwd + "/lib.so"}},
      {"environment value that is not UTF-8", "/x/\xff.so", exe, {"/opt/app/libmoonshine.so", "/opt/app/moonshine/libmoonshine.so"}},
      {"executable without a folder", "/x/lib.so", fs::path("voxmere"), {"/x/lib.so"}},
      {"nothing", nullptr, std::nullopt, {}},
  };
  for (const Row& row : rows) EXPECT_EQ(runtime_candidates(row.env, row.exe), row.expected) << row.name;
}

TEST(MoonshineSearch, OpensTheFirstCandidateThatExistsOrListsEveryTriedPath) {
  // When no candidate exists, the not_loaded error lists every tried path in order, separated by
  // ", ".
  auto none = MoonshineApi::load_from({"/nonexistent/a/libmoonshine.so", "/nonexistent/b/libmoonshine.so"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), TranscriptionError::not_loaded(
                              "Moonshine Tiny is downloaded, but the native Moonshine runtime was not found. Set "
                              "MOONSHINE_DYLIB_PATH to libmoonshine.so or place it beside voxmere. Tried: "
                              "/nonexistent/a/libmoonshine.so, /nonexistent/b/libmoonshine.so"));

  // The first path is absent, so the second one opens; error_message then goes through the opened
  // runtime's own error-text entry point.
  auto found = MoonshineApi::load_from({"/nonexistent/libmoonshine.so", voxmere::testing::standin_library()});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_NE(found->moonshine_transcribe_stream, nullptr);
  EXPECT_EQ(found->error_message(-9), "stand-in failure -9");

  // The first existing candidate is chosen even when it cannot be opened; the next is not tried.
  TempDir dir;
  voxmere::testing::write_file(dir / "libmoonshine.so", "not a shared library");
  // An existing file that is not a shared library ends the search with a failure. The message
  // starts with that path and then carries the loader's own text.
  auto broken = MoonshineApi::load_from({(dir / "libmoonshine.so").string(), voxmere::testing::standin_library()});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "notLoaded");
  EXPECT_TRUE(broken.error().message.starts_with("Failed to open Moonshine runtime " + (dir / "libmoonshine.so").string() + ": "))
      << broken.error().message;
  EXPECT_NE(broken.error().message.find("libmoonshine.so"), std::string::npos);

  // The path string holds a NUL byte in its middle. Passing it through c_str would silently cut it
  // at that byte, so load_from refuses the whole path instead.
  std::string with_nul = voxmere::testing::standin_library().string() + std::string(1, '\0') + "x";
  auto nul = MoonshineApi::load_from({with_nul});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message.ends_with(": library path contains an interior NUL byte")) << nul.error().message;
}

TEST(MoonshineSearch, RelativeEnvironmentPathOpensTheFileInTheWorkingDirectory) {
  // A bare file name given to the loader would be searched for on the library path, not here.
  TempDir dir;
  fs::copy_file(voxmere::testing::standin_library(), dir / "libmoonshine.so");
  // The working directory is process-wide, so it is restored right after load, before any check
  // that could stop the test early.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  ScopedEnv env("MOONSHINE_DYLIB_PATH", "libmoonshine.so");
  auto api = MoonshineApi::load();
  fs::current_path(saved);
  EXPECT_TRUE(api) << api.error().message;
}

// This library lacks moonshine_transcribe_stream. The error names the missing symbol, and
// library_is_open shows the handle was closed rather than left open.
TEST(MoonshineSearch, MissingSymbolIsNamedAndTheLibraryClosedAgain) {
  const fs::path library = voxmere::testing::standin_nostream_library();
  auto api = MoonshineApi::load_from({library.string()});
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().code, "notLoaded");
  EXPECT_TRUE(api.error().message.starts_with("Moonshine runtime is missing symbol moonshine_transcribe_stream: "))
      << api.error().message;
  EXPECT_FALSE(library_is_open(library));
}

// The runtime's load call here fails with -3. With the no_error_text fault its error text is
// unavailable, so the message falls back to the numeric code. In both cases the library ends up
// closed.
TEST(MoonshineTranscriberLoad, FailedLoadGivesTheRuntimeTextOrItsCodeAndClosesTheLibrary) {
  MoonshineModel model;
  const fs::path library = voxmere::testing::standin_badload_library();
  auto env = use_standin(library);
  struct Row {
    std::optional<std::string> faults;
    std::string message;
  };
  for (const Row& row : {Row{std::nullopt, "Failed to load Moonshine Tiny: stand-in failure -3"},
                         Row{"no_error_text", "Failed to load Moonshine Tiny: Moonshine error code -3"}}) {
    // A fresh Trace is made for each row with that row's faults, so one row's faults and calls do
    // not carry into the next.
    Trace trace(row.faults);
    auto loaded = MoonshineTranscriber::load_with_partials(model.dir(), false);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), TranscriptionError::not_loaded(row.message));
    EXPECT_FALSE(library_is_open(library));
  }
}

// The main transcriber loads with decode_incomplete_lines=false, and stream_decoder(false) returns
// the transcriber itself. The first stream_decoder(true) loads a second transcriber with that
// option set to true, and later calls return the same one. Both share one path and version 30000.
TEST(MoonshineTranscriberLoad, PassesItsOptionsAndLoadsThePartialDecoderOnce) {
  MoonshineModel model;
  auto env = use_standin();
  Trace trace;
  const std::string dir = model.dir().string();
  {
    auto transcriber = load(model.dir());
    ASSERT_TRUE(transcriber);
    EXPECT_FALSE(transcriber->partials());
    EXPECT_EQ(transcriber->stream_decoder(false).value(), transcriber.get());
    MoonshineTranscriber* partial = transcriber->stream_decoder(true).value();
    EXPECT_NE(partial, transcriber.get());
    EXPECT_TRUE(partial->partials());
    EXPECT_EQ(partial->path(), transcriber->path());
    EXPECT_EQ(transcriber->stream_decoder(true).value(), partial);
  }
  EXPECT_EQ(trace.calls(), (std::vector<std::string>{
                               "load dir=" + dir + " arch=0 options=return_audio_data=false,decode_incomplete_lines=false version=30000 -> t",
                               "load dir=" + dir + " arch=0 options=return_audio_data=false,decode_incomplete_lines=true version=30000 -> t",
                               "free_transcriber t -> 0",
                               "free_transcriber t -> 0",
                           }));

  // The stand-in refuses a directory without the model files.
  TempDir empty;
  // A directory without the model files makes the runtime fail its load with -2.
  auto missing = MoonshineTranscriber::load_with_partials(empty.path(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TranscriptionError::not_loaded("Failed to load Moonshine Tiny: stand-in failure -2"));
}

// Each line is trimmed of surrounding whitespace, and the non-empty lines are joined with single
// spaces. Every line keeps a segment, empty or null text included, with end = start + duration
// (1.5 + 0.25 = 1.75). The invalid byte becomes the replacement character.
TEST(MoonshineTranscript, CopyTrimsJoinsAndKeepsEverySegment) {
  auto line = [](const char* text, float start, float duration) {
    moonshine_transcript_line_t l{};
    l.text = text;
    l.start_time = start;
    l.duration = duration;
    l.is_complete = 1;
    return l;
  };
  std::vector<moonshine_transcript_line_t> lines{line(" hello ", 0.0f, 1.0f), line("", 1.0f, 0.5f),
                                                 line(" world", 1.5f, 0.25f), line(nullptr, 2.0f, 0.5f),
                                                 line("caf\xc3\xa9 \xff!\xe2\x80\x83", 3.0f, 1.0f)};
  moonshine_transcript_t transcript{lines.data(), lines.size()};
  auto copied = MoonshineTranscriber::copy_transcript(&transcript);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, "hello world caf\xc3\xa9 \xef\xbf\xbd!");
  EXPECT_EQ(copied->segments, (std::vector<orvane::TranscriptionSegment>{{"hello", 0.0f, 1.0f},
                                                                          {"", 1.0f, 1.5f},
                                                                          {"world", 1.5f, 1.75f},
                                                                          {"", 2.0f, 2.5f},
                                                                          {"caf\xc3\xa9 \xef\xbf\xbd!", 3.0f, 4.0f}}));

  // Null lines with a count of 0 are an empty transcript. Null lines with a count of 2, below, are
  // an error.
  moonshine_transcript_t empty{nullptr, 0};
  auto none = MoonshineTranscriber::copy_transcript(&empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (orvane::TranscriptionResult{"", std::vector<orvane::TranscriptionSegment>{}}));

  EXPECT_EQ(MoonshineTranscriber::copy_transcript(nullptr).error(),
            TranscriptionError::not_loaded("Moonshine transcription returned a null transcript"));
  moonshine_transcript_t null_lines{nullptr, 2};
  EXPECT_EQ(MoonshineTranscriber::copy_transcript(&null_lines).error(),
            TranscriptionError::not_loaded("Moonshine returned null transcript lines"));
}

// The replacement character is `r`. A sequence cut short is replaced once, while each byte that
// can never be part of a valid sequence gets its own replacement.
TEST(MoonshineTranscript, InvalidUtf8IsReplacedSequenceBySequence) {
  using voxmere::engine::moonshine::lossy_utf8;
  const std::string r = "\xef\xbf\xbd";
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},            // a whole three-byte sequence
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},    // a whole four-byte sequence
      {"a\x80z", "a" + r + "z"},                   // a lone continuation byte
      {"\xe2\x82z", r + "z"},                      // a cut sequence is one replacement
      {"\xc0\xaf", r + r},                         // overlong lead bytes are never valid
      {"\xed\xa0\x80", r + r + r},                 // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\xe2\x82", r},                             // cut at the end
  };
  for (const Row& row : rows) EXPECT_EQ(lossy_utf8(row.in), row.out) << row.in;
}

TEST(MoonshineOneShot, RunsOneFreshStreamAndReturnsItsText) {
  MoonshineModel model;
  auto env = use_standin();
  auto transcriber = load(model.dir());
  ASSERT_TRUE(transcriber);
  Trace trace;
  // The add_audio trace shows 40100 samples, so each of the five levels covers 8000 samples (0.5 s
  // at 16000 Hz), plus 100 trailing zeros.
  auto samples = levels_audio({0.5f, 0.05f, 0.0f, 0.2f, 0.5f});
  samples.resize(samples.size() + 100, 0.0f);
  auto result = transcriber->transcribe(samples);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "loud quiet steady loud");
  ASSERT_TRUE(result->segments);
  ASSERT_EQ(result->segments->size(), 2u);
  EXPECT_EQ((*result->segments)[0], (orvane::TranscriptionSegment{"loud quiet steady", 0.0f, 2.0f}));
  EXPECT_EQ((*result->segments)[1].start, 2.0f);
  // The trailing zeros stretch the last segment: 2.5 + 100/16000 = 2.50625 s.
  EXPECT_FLOAT_EQ((*result->segments)[1].end, 2.5f + 100.0f / 16000.0f);
  // One fresh stream per call, used in the order create, start, add, stop, transcribe and free.
  // The leading space in the runtime text is trimmed from the result.
  EXPECT_EQ(trace.calls(), (std::vector<std::string>{
                               "create_stream t flags=0 -> s",
                               "start_stream t s -> 0",
                               "add_audio t s count=40100 rate=16000 flags=0 -> 0",
                               "stop_stream t s -> 0",
                               "transcribe_stream t s flags=0 -> 0 lines=2 text=\" loud quiet steady loud\"",
                               "free_stream t s -> 0",
                           }));

  // Through the speech-model interface: the text alone.
  auto raw = transcriber->transcribe_raw(samples, {});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (orvane::TranscriptionResult{"loud quiet steady loud", std::nullopt}));
}

// Each row injects a single fault. A failed create leaves no stream, so the failed create is the
// last call and no free_stream follows. Every later failure ends with exactly one free_stream. A
// final transcript holding an incomplete line is a model error.
TEST(MoonshineOneShot, RuntimeFailuresAndTheStreamIsAlwaysFreed) {
  MoonshineModel model;
  auto env = use_standin();
  auto transcriber = load(model.dir());
  ASSERT_TRUE(transcriber);
  const auto samples = levels_audio({0.5f});
  struct Row {
    std::string faults;
    TranscriptionError error;
    std::string last_call;  // the stream is freed after every failure past its creation
  };
  const Row rows[] = {
      {"create=-4", TranscriptionError::model("stand-in failure -4"), "create_stream t flags=0 -> -4"},
      {"start=-5", TranscriptionError::model("stand-in failure -5"), "free_stream t s -> 0"},
      {"add=-6", TranscriptionError::model("stand-in failure -6"), "free_stream t s -> 0"},
      {"add=-6,no_error_text", TranscriptionError::model("Moonshine error code -6"), "free_stream t s -> 0"},
      {"stop=-7", TranscriptionError::model("stand-in failure -7"), "free_stream t s -> 0"},
      {"transcribe=-8", TranscriptionError::model("stand-in failure -8"), "free_stream t s -> 0"},
      {"null_transcript", TranscriptionError::not_loaded("Moonshine transcription returned a null transcript"),
       "free_stream t s -> 0"},
      {"null_lines", TranscriptionError::not_loaded("Moonshine returned null transcript lines"), "free_stream t s -> 0"},
      {"unfinished_final", TranscriptionError::model("Moonshine final transcript contains an unfinished line"),
       "free_stream t s -> 0"},
  };
  for (const Row& row : rows) {
    Trace trace(row.faults);
    auto result = transcriber->transcribe(samples);
    ASSERT_FALSE(result) << row.faults;
    EXPECT_EQ(result.error(), row.error) << row.faults;
    auto calls = trace.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), row.last_call) << row.faults;
    EXPECT_EQ(voxmere::testing::lines_starting(calls, "free_stream").size(), row.faults == "create=-4" ? 0u : 1u);
  }

  // Through the speech-model interface the failure is a Config error with the same text.
  Trace trace("stop=-7");
  auto raw = transcriber->transcribe_raw(samples, {});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), orvane::error::TranscribeError::config("stand-in failure -7"));
}

// Under null_lines any copy fails. A non-final read on the transcriber without partials succeeds
// with an empty result, which proves it skipped the copy. The partials decoder does copy, and so
// it fails.
TEST(MoonshineStream, NonFinalReadsCopyOnlyWithPartialsAndAFailedFreeIsLogged) {
  MoonshineModel model;
  auto env = use_standin();
  auto transcriber = load(model.dir());
  ASSERT_TRUE(transcriber);
  MoonshineTranscriber* partial = transcriber->stream_decoder(true).value();
  const auto samples = levels_audio({0.5f, 0.5f});
  // With null lines any copy fails: the read without partials must not copy.
  Trace trace("null_lines");
  for (MoonshineTranscriber* t : {transcriber.get(), partial}) {
    auto stream = streaming::create_stream(*t);
    ASSERT_TRUE(stream);
    streaming::TemporaryStream guard(*t, *stream);
    ASSERT_TRUE(streaming::add_stream_audio(*t, *stream, samples));
    auto read = streaming::update_stream_result(*t, *stream, false);
    if (t->partials()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "Moonshine returned null transcript lines");
    } else {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, orvane::TranscriptionResult{});
    }
  }

  // A free_stream failure with code 5 does not fail the transcription: the text is still returned,
  // and the failure is only written to stderr.
  trace.fail("free_stream=5");
  engine_test::StderrCapture err;
  auto result = transcriber->transcribe(samples);
  // stderr is read right after transcribe, so the captured text includes the cleanup message.
  std::string text = err.text();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "loud loud");
  EXPECT_NE(text.find("[speech] native stream cleanup failed code=5\n"), std::string::npos) << text;
}

}  // namespace
