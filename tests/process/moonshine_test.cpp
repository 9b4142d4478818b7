// Moonshine Tiny as the host and the command line see it, with a copy of the executable in a folder
// of its own and the stand-in runtime placed beside it (or not): availability, refusals, downloads,
// selection and preload, and the one-shot transcribe-file mode with its failures.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "fixtures/https_server.h"
#include "models/model_download.h"
#include "models/models.h"
#include "standin/standin_support.h"
#include "support/process.h"
#include "support/wav_bytes.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kMoonshine = "moonshine-tiny-en";

// Runs the copied executable to completion. Stdin is closed first so the process sees end of
// input. The wait is up to 60 s, and a wait that yields no status is recorded as -1. Stdout is
// drained only after the exit: each read waits up to 200 ms, and the first empty read ends the
// loop. Stderr is taken whole.
RunResult run_copy(const ExecutableCopy& exe, std::vector<std::string> args, std::vector<std::string> env = {}) {
  ServiceProcess process(std::move(args), std::move(env), exe.path().string());
  process.close_stdin();
  RunResult result;
  auto status = process.wait(std::chrono::seconds(60));
  result.status = status ? *status : -1;
  while (auto line = process.read_line(std::chrono::milliseconds(200))) result.out += *line + "\n";
  result.err = process.stderr_text();
  return result;
}

// Starts the copy as a long-running service with only `--model-dir` and no subcommand. The caller
// must close stdin and wait for the exit.
std::unique_ptr<ServiceProcess> service_copy(const ExecutableCopy& exe, const fs::path& models,
                                             std::vector<std::string> env = {}) {
  return std::make_unique<ServiceProcess>(std::vector<std::string>{"--model-dir", models.string()}, std::move(env),
                                          exe.path().string());
}

// Reads the third entry of the list-models answer, so this depends on Moonshine Tiny staying at
// index 2 of that list.
std::string moonshine_state(ServiceProcess& service) {
  auto listed = json::parse(service.request_line({{"id", "l"}, {"type", "list-models"}}));
  return listed["result"]["models"][2]["state"].get<std::string>();
}

// nlohmann's default json keeps object keys sorted, so this dumps as error, id, ok. The tests
// compare that text exactly against the service's line.
std::string err_line(const std::string& id, const std::string& kind, const std::string& message) {
  return json{{"id", id}, {"ok", false}, {"error", {{"kind", kind}, {"message", message}}}}.dump();
}

// Written out by hand in the order id, ok, result, because the tests compare it byte for byte with
// the service's answer.
std::string ok_line(const std::string& id) { return R"({"id":")" + id + R"(","ok":true,"result":null})"; }

// A 16-bit WAV of one constant level per 8000 samples, which the stand-in reads back as words.
fs::path write_levels_wav(const fs::path& dir, const std::vector<float>& levels, std::size_t extra = 0) {
  auto samples = levels_audio(levels);
  // Appends silent samples after the levels. For example, five levels give 40000 samples, and an
  // `extra` of 100 makes 40100.
  samples.resize(samples.size() + extra, 0.0f);
  std::string data;
  // Scales each sample to a signed 16-bit value, so 0.5 becomes 16384. It then writes the value as
  // two little-endian bytes.
  for (float s : samples) put_le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32768.0f)), 2);
  // The name is fixed, so a second call in the same directory overwrites the first file.
  fs::path wav = dir / "levels.wav";
  write_file(wav, wav_bytes(1, 1, 16000, 16, data));
  return wav;
}

// The one-shot command line. The service reads no requests in this mode, transcribes the file and
// exits.
std::vector<std::string> oneshot(const fs::path& models, const fs::path& wav) {
  return {"--model-dir", models.string(), "transcribe-file", "--model", kMoonshine, "--wav", wav.string()};
}

// The two places the service searches, in the order it reports them: beside the executable, then
// in a `moonshine/` folder beside it.
std::string tried(const ExecutableCopy& exe) {
  return (exe.dir() / "libmoonshine.so").string() + ", " + (exe.dir() / "moonshine" / "libmoonshine.so").string();
}

std::string not_found(const ExecutableCopy& exe) {
  return "Moonshine Tiny is downloaded, but the native Moonshine runtime was not found. Set MOONSHINE_DYLIB_PATH to "
         "libmoonshine.so or place it beside voxmere. Tried: " +
         tried(exe);
}

// Both durations are in milliseconds with exactly three decimals. Only a run that transcribed
// prints this line.
const std::regex kTiming(R"(\[speech-timing\] model_wait_ms=\d+\.\d{3} inference_ms=\d+\.\d{3}\n)");

TEST(MoonshineProcess, WithoutTheRuntimeItIsUnavailableAndRefused) {
  ExecutableCopy exe;
  TempDir models;
  // The model files are present, so any refusal below comes only from the missing runtime.
  install_moonshine(models.path());
  auto service = service_copy(exe, models.path());
  EXPECT_EQ(moonshine_state(*service), "unavailable");
  EXPECT_EQ(service->request_line({{"id", "d"}, {"type", "download-model"}, {"modelId", kMoonshine}}),
            err_line("d", "notLoaded", "Moonshine Tiny requires the native Moonshine runtime before it can be downloaded."));
  // Both selection requests give the same refusal.
  for (const char* type : {"set-selected-model", "set-meeting-model"}) {
    EXPECT_EQ(service->request_line({{"id", "s"}, {"type", type}, {"modelId", kMoonshine}}),
              err_line("s", "notLoaded", "Moonshine Tiny requires the native Moonshine runtime before it can be selected."));
  }

  // A meeting model chosen while the runtime was there cannot be preloaded once it is gone.
  exe.place(standin_library());
  // The library is placed after the service started, and the selection now succeeds. This shows
  // the runtime is looked for again when the request arrives.
  EXPECT_EQ(service->request_line({{"id", "m"}, {"type", "set-meeting-model"}, {"modelId", kMoonshine}}), ok_line("m"));
  fs::remove(exe.dir() / "libmoonshine.so");
  // Preload looks again and reports both places it tried.
  EXPECT_EQ(service->request_line({{"id", "p"}, {"type", "preload-meeting"}}), err_line("p", "notLoaded", not_found(exe)));
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);

  TempDir work;
  auto run = run_copy(exe, oneshot(models.path(), write_levels_wav(work.path(), {0.5f})));
  // Without the runtime the one-shot mode exits with 1, prints nothing on stdout and reports the
  // notLoaded error on stderr.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Transcription failed: TranscriptionError { code: \"notLoaded\", message: \"" + not_found(exe) +
                         "\", status: None }\n"),
            std::string::npos)
      << run.err;
}

TEST(MoonshineProcess, WhereTheRuntimeIsLookedFor) {
  TempDir models;
  install_moonshine(models.path());
  struct Row {
    const char* name;
    // When this is empty, nothing is placed, and only the environment can supply the runtime.
    std::optional<fs::path> library;  // placed beside the executable
    fs::path place = "libmoonshine.so";
    std::optional<std::string> env;
    std::string state;
  };
  // The rows show an environment path to a missing file falling back to the library beside the
  // executable. An existing file named by the environment is used instead of the one beside it, as
  // the fifth row shows: it ends unavailable even though a full library sits beside the
  // executable.
  const Row rows[] = {
      {"beside the executable", standin_library(), "libmoonshine.so", std::nullopt, "ready"},
      {"in moonshine/ beside it", standin_library(), "moonshine/libmoonshine.so", std::nullopt, "ready"},
      {"environment naming a missing file", standin_library(), "libmoonshine.so", "/nonexistent/libmoonshine.so", "ready"},
      {"environment naming the library", std::nullopt, "", standin_library().string(), "ready"},
      {"environment naming a library without every function", standin_library(), "libmoonshine.so",
       standin_nostream_library().string(), "unavailable"},
      {"a library without every function beside it", standin_nostream_library(), "libmoonshine.so", std::nullopt,
       "unavailable"},
  };
  for (const Row& row : rows) {
    ExecutableCopy exe;
    if (row.library) exe.place(*row.library, row.place);
    std::vector<std::string> env;
    // MOONSHINE_DYLIB_PATH is set only when the row names a path.
    if (row.env) env.push_back("MOONSHINE_DYLIB_PATH=" + *row.env);
    auto service = service_copy(exe, models.path(), env);
    EXPECT_EQ(moonshine_state(*service), row.state) << row.name;
    service->close_stdin();
    EXPECT_EQ(service->wait(), 0);
  }
}

TEST(MoonshineProcess, WithTheRuntimeItIsSelectedAndPreloadedOnce) {
  ExecutableCopy exe;
  exe.place(standin_library());
  TempDir models;
  TempDir work;
  const fs::path trace = work / "trace.txt";
  auto service = service_copy(exe, models.path(), {"MOONSHINE_STANDIN_TRACE=" + trace.string()});
  // No model files are installed yet, so selection is refused for that reason and not for the
  // runtime.
  EXPECT_EQ(moonshine_state(*service), "not-downloaded");
  EXPECT_EQ(service->request_line({{"id", "s"}, {"type", "set-selected-model"}, {"modelId", kMoonshine}}),
            err_line("s", "notLoaded", "Download the model before selecting it"));

  install_moonshine(models.path());
  // Files installed while the service runs are noticed without a restart.
  EXPECT_EQ(moonshine_state(*service), "ready");
  EXPECT_EQ(service->request_line({{"id", "s2"}, {"type", "set-selected-model"}, {"modelId", kMoonshine}}), ok_line("s2"));
  // Preload needs no voice-activity model for Moonshine, and finds the warmed-up model in the cache.
  EXPECT_EQ(service->request_line({{"id", "p"}, {"type", "preload"}}), ok_line("p"));
  // Preloading Moonshine does not fetch the voice-activity model.
  EXPECT_FALSE(fs::exists(models / "silero-vad"));
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);
  // Exactly one load happens: the warm-up after selection loads the model, and the preload reuses
  // it.
  EXPECT_EQ(lines_starting(read_lines(trace), "load ").size(), 1u);
}

TEST(MoonshineProcess, AFailingLoadIsLoggedAtWarmUpAndAnsweredAtPreload) {
  ExecutableCopy exe;
  exe.place(standin_badload_library());
  TempDir models;
  install_moonshine(models.path());
  struct Row {
    std::vector<std::string> env;
    std::string message;
  };
  for (const Row& row : {Row{{}, "Failed to load Moonshine Tiny: stand-in failure -3"},
                         Row{{"MOONSHINE_STANDIN_FAIL=no_error_text"}, "Failed to load Moonshine Tiny: Moonshine error code -3"}}) {
    auto service = service_copy(exe, models.path(), row.env);
    // The runtime opens with all its functions, so Moonshine counts as available.
    EXPECT_EQ(moonshine_state(*service), "ready");
    EXPECT_EQ(service->request_line({{"id", "s"}, {"type", "set-selected-model"}, {"modelId", kMoonshine}}), ok_line("s"));
    // Selection triggers a warm-up whose failure is only logged, so the selection itself still
    // answers ok.
    EXPECT_TRUE(service->wait_stderr("[speech] Dictation warmup failed: " + row.message + "\n")) << service->stderr_text();
    // Preload reports the same load failure as its answer, and the service still exits with 0.
    EXPECT_EQ(service->request_line({{"id", "p"}, {"type", "preload"}}), err_line("p", "notLoaded", row.message));
    service->close_stdin();
    EXPECT_EQ(service->wait(), 0);
  }
}

TEST(MoonshineProcess, TranscribeFilePrintsTheRuntimeTextAndItsTiming) {
  ExecutableCopy exe;
  // The runtime sits in the `moonshine/` subfolder, the second place searched.
  exe.place(standin_library(), "moonshine/libmoonshine.so");
  TempDir models;
  install_moonshine(models.path());
  TempDir work;
  const fs::path trace = work / "trace.txt";
  // Five levels of 8000 samples plus 100 gives 40100 samples, which is printed as 2.5 s at 16000
  // Hz. The 0.0 level yields no word, so the five levels print four words.
  fs::path wav = write_levels_wav(work.path(), {0.5f, 0.05f, 0.0f, 0.2f, 0.5f}, 100);
  auto run = run_copy(exe, oneshot(models.path(), wav), {"MOONSHINE_STANDIN_TRACE=" + trace.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "loud quiet steady loud\n");
  EXPECT_NE(run.err.find("Loaded 40100 samples (2.5s) from " + wav.string() + "\n"), std::string::npos) << run.err;
  EXPECT_TRUE(std::regex_search(run.err, kTiming)) << run.err;
  // The whole file goes to the runtime in one call on a stream of its own.
  auto calls = read_lines(trace);
  // There are seven calls in all. The fourth is the single add_audio carrying all 40100 samples,
  // and the last frees the stream.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(lines_starting(calls, "add_audio").size(), 1u);
  EXPECT_NE(calls[3].find("count=40100 rate=16000 flags=0 -> 0"), std::string::npos) << calls[3];
  EXPECT_TRUE(calls[6].starts_with("free_stream ")) << calls[6];
}

TEST(MoonshineProcess, TranscribeFileFailuresAndTheCleanupLine) {
  TempDir models;
  install_moonshine(models.path());
  TempDir work;
  // A single 0.5 level, which a successful run prints as "loud".
  fs::path wav = write_levels_wav(work.path(), {0.5f});
  struct Row {
    const char* name;
    fs::path library;
    std::vector<std::string> env;
    int status;
    std::string err;  // a part of standard error
  };
  // The missing-function row checks only the start of the message, since the loader's own error
  // text follows it. A failed stream cleanup is only logged, and the run still succeeds.
  const Row rows[] = {
      {"unfinished final line", standin_library(), {"MOONSHINE_STANDIN_FAIL=unfinished_final"}, 1,
       "Transcription failed: TranscriptionError { code: \"modelError\", message: \"Moonshine final transcript "
       "contains an unfinished line\", status: None }\n"},
      {"runtime failure without text", standin_library(), {"MOONSHINE_STANDIN_FAIL=add=-6,no_error_text"}, 1,
       "Transcription failed: TranscriptionError { code: \"modelError\", message: \"Moonshine error code -6\", "
       "status: None }\n"},
      {"missing function", standin_nostream_library(), {}, 1,
       "Transcription failed: TranscriptionError { code: \"notLoaded\", message: \"Moonshine runtime is missing "
       "symbol moonshine_transcribe_stream: "},
      {"failing load", standin_badload_library(), {}, 1,
       "Transcription failed: TranscriptionError { code: \"notLoaded\", message: \"Failed to load Moonshine Tiny: "
       "stand-in failure -3\", status: None }\n"},
      {"stream cleanup failure", standin_library(), {"MOONSHINE_STANDIN_FAIL=free_stream=5"}, 0,
       "[speech] native stream cleanup failed code=5\n"},
  };
  for (const Row& row : rows) {
    ExecutableCopy exe;
    exe.place(row.library);
    auto run = run_copy(exe, oneshot(models.path(), wav), row.env);
    EXPECT_EQ(run.status, row.status) << row.name << "\n" << run.err;
    EXPECT_NE(run.err.find(row.err), std::string::npos) << row.name << "\n" << run.err;
    // Stdout carries the transcript only when the run succeeded.
    EXPECT_EQ(run.out, row.status == 0 ? "loud\n" : "") << row.name;
    // The timing line appears exactly when the exit status is 0.
    EXPECT_EQ(std::regex_search(run.err, kTiming), row.status == 0) << row.name << "\n" << run.err;
  }
}

TEST(MoonshineDownload, DownloadsWithTheRuntimeBesideTheExecutable) {
  // The download is served from a local HTTPS server. This needs a build made with that setting,
  // so otherwise the test is skipped.
  if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
  HttpsServer server;
  const auto& row = models::spec(models::ModelId::MoonshineTinyEn);
  // Serves each file of the model's spec at its URL path, with the size the spec gives. The bytes
  // come from a pattern seeded by the file's position plus one.
  for (std::size_t i = 0; i < row.files.size(); ++i) {
    server.put(url_path(models::file_url(row, row.files[i])),
               pattern_bytes(row.files[i].size, static_cast<std::uint32_t>(i + 1)));
  }
  ExecutableCopy exe;
  exe.place(standin_library());
  TempDir models;
  auto service = service_copy(exe, models.path());
  service->send({{"id", "d"}, {"type", "download-model"}, {"modelId", kMoonshine}});
  // The answer is awaited for up to 120 s.
  auto answer = service->response("d", std::chrono::seconds(120));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), ok_line("d"));
  // After a download with the runtime present, the model is ready at once.
  EXPECT_EQ(moonshine_state(*service), "ready");
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);
}

}  // namespace
}  // namespace voxmere::testing
