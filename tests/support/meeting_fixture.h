#pragma once
// A meeting recording session as the host drives it, against the private PulseAudio daemon. The
// microphone is a clocked 16 kHz float virtual source (a null sink and a remap of its monitor), fed
// with one spoken sentence whose samples are all non-positive except a short stretch of 1.0 in its
// middle: the generated Parakeet model reads that stretch as the token "Hello" (with one more token
// at a few alignments, see heard_hello()), and the real Silero VAD v4 still hears the sentence as speech.
// System audio is the default sink's monitor, which hears the silence the fixture keeps playing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/wav_bytes.h"

namespace voxmere::testing {

namespace meeting_fixture_detail {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
}  // namespace meeting_fixture_detail
using namespace meeting_fixture_detail;

inline constexpr const char* kDevice = "Meeting_Mic";
inline constexpr const char* kFeed = "meetfeed";

inline std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::vector<float> v(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Whether a transcript text is what the model hears in hello_f32(). Its stretch of 1.0 scripts one
// "Hello" on each model frame that starts inside it, and neighbouring frames there share one frame
// id. A frame that starts 2 to 33 samples before the stretch's end takes its id from the speech after
// it, so it reads as a new frame and says "Hello" once more (about 1 capture in 40); one that starts
// on its last sample also takes its token from that speech, which reads as "<unk>" (1 in 1280).
// Where the capture began decides this, so all three texts are the sentence heard whole (the
// generated model's test AStretchOfOneSaysHelloByWhereTheFramesStart shows each).
inline bool heard_hello(const std::string& text) {
  return text == "Hello" || text == "Hello Hello" || text == "Hello<unk>";
}
// The plateau sentence (plateau_hello_f32()) has no such alignment: its model passes on only frames
// whose whole script is the plateau, so it says "Hello" once wherever the capture began.
inline bool heard_plateau_hello(const std::string& text) { return text == "Hello"; }
// transcript.md of a recording in which only the microphone heard hello_f32().
inline const std::regex& hello_markdown() {
  static const std::regex line(R"(\[00:00:0\d\] Me: Hello( Hello|<unk>)?\n\n?)");
  return line;
}

// A file the test process wrote for itself, removed when the process ends.
struct OwnTempFile {
  fs::path path;
  ~OwnTempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// The first sentence of the speech fixture, scripted to say "Hello"; written once per test process.
inline const fs::path& hello_f32() {
  static const OwnTempFile file{[] {
    const fs::path dir = VOXMERE_VAD_FIXTURE_DIR;
    auto speech = read_f32(dir / "speech_16k.f32");
    std::ifstream spans(dir / "speech_spans.txt");
    double start = 0, end = 0;
    spans >> start >> end;
    const auto from = static_cast<std::size_t>(std::max(0.0, start - 0.3) * 16000);
    const auto to = std::min(speech.size(), static_cast<std::size_t>((end + 0.8) * 16000));
    std::vector<float> sentence(speech.begin() + static_cast<std::ptrdiff_t>(from),
                                speech.begin() + static_cast<std::ptrdiff_t>(to));
    for (float& s : sentence) s = std::min(s, 0.0f);
    const auto middle = static_cast<std::ptrdiff_t>(((start + end) / 2 - std::max(0.0, start - 0.3)) * 16000);
    sentence.insert(sentence.begin() + middle, 3200, 1.0f);
    fs::path out = fs::temp_directory_path() / ("voxmere-meeting-hello-" + std::to_string(::getpid()) + ".f32");
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(sentence.data()), static_cast<std::streamsize>(sentence.size() * 4));
    return out;
  }()};
  return file.path;
}

// The spoken sentence of the plateau fixture with a plateau that reads "Hello" in its middle: unlike
// the 1.0 stretch of hello_f32(), it survives the 16-bit spool, so a re-transcription of the kept
// audio reads it as the live pipeline did. Played on a service whose model has the plateau
// preprocessor (plateau_models()).
inline const fs::path& plateau_hello_f32() {
  static const OwnTempFile file{[] {
    std::ifstream in(fs::path(VOXMERE_PLATEAU_FIXTURE_DIR) / "sentence_16k.wav", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> sentence;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                               (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
      sentence.push_back(static_cast<float>(v) / 32768.0f);
    }
    sentence.insert(sentence.begin() + static_cast<std::ptrdiff_t>(sentence.size() / 2), 2000, 1.0f / 1024);
    sentence.insert(sentence.end(), 16000, 0.0f);
    fs::path out = fs::temp_directory_path() / ("voxmere-meeting-plateau-" + std::to_string(::getpid()) + ".f32");
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(sentence.data()), static_cast<std::streamsize>(sentence.size() * 4));
    return out;
  }()};
  return file.path;
}

// The recording models with the plateau preprocessor in place of the generated one.
inline fs::path plateau_models(const fs::path& dir) {
  const fs::path models = dir / "plateau-models";
  install_recording_models(models);
  fs::copy_file(fs::path(VOXMERE_PLATEAU_FIXTURE_DIR) / "nemo128-plateau.onnx",
                models / "parakeet-tdt-0.6b-v2" / "nemo128.onnx", fs::copy_options::overwrite_existing);
  return models;
}

// A player of a 16 kHz float sentence into `sink`. Its buffer holds the whole sentence, so the server
// has all of it before playing starts and plays it by its own clock, however little of the CPU the
// player gets on a loaded machine.
inline std::vector<std::string> sentence_player(const std::string& sink, const fs::path& f32) {
  return {"pacat", "-p", "-d", sink, "--latency-msec=20000", "--raw", "--format=float32le", "--rate=16000",
          "--channels=1", f32.string()};
}

// Every file under `dir` with its bytes (a folder as an empty entry ending in "/").
inline std::map<std::string, std::string> folder_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      out[name + "/"] = "";
    } else {
      out[name] = read_file(entry.path());
    }
  }
  return out;
}

// One second of 16 kHz silence as a WAV file.
inline fs::path silent_wav(const fs::path& path) {
  write_file(path, wav_bytes(1, 1, 16000, 16, std::string(32000, '\0')));
  return path;
}

inline double wav_seconds(const fs::path& wav) {
  // 16-bit mono 16 kHz with a 44-byte header (the spool's own format).
  return static_cast<double>(fs::file_size(wav) - 44) / 2.0 / 16000.0;
}

// The sanitizer runtime must not insist on coming first when a library is preloaded beside it.
inline std::vector<std::string> preload_faults(std::vector<std::string> env) {
  env.push_back(std::string("LD_PRELOAD=") + VOXMERE_FAULT_INJECT);
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1");
  return env;
}

// The fault library's hold of one call of `kind` ("WRITE", "UNLINK", "SYNC", "RENAME") on a path that
// `match` names (`how`: "MATCH", or for a rename also "CONTAINS"): the call waits while `hold` exists,
// having created `seen` first.
inline std::vector<std::string> hold_faults(const std::string& kind, const std::string& match, const fs::path& hold,
                                            const fs::path& seen, const std::string& how = "MATCH") {
  const std::string key = "VOXMERE_FAULT_" + kind + "_HOLD_";
  return preload_faults({key + how + "=" + match, key + "WHILE=" + hold.string(), key + "SEEN=" + seen.string()});
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every WAV file under `root` has the sizes of a complete file, and no temporary file is left.
inline void expect_only_whole_files(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    if (entry.path().extension() != ".wav") continue;
    const std::string bytes = read_text(entry.path());
    ASSERT_GE(bytes.size(), 44u) << entry.path();
    auto le32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
      return v;
    };
    EXPECT_EQ(le32(4), bytes.size() - 8) << entry.path();
    EXPECT_EQ(le32(40), bytes.size() - 44) << entry.path();
  }
}

class MeetingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERE_REQUIRE_PULSE();
    sink_ = pulse::exact_feed_sink(kFeed, "Meeting_Feed");
    plug();
    ASSERT_TRUE(sink_->loaded() && mic_->loaded());
    keepalive_ = pulse::exact_feed_keepalive(kFeed);
    const fs::path models = dir_ / "models";
    install_recording_models(models);
    service_ = ServiceProcess::service(models);
    ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  }
  void TearDown() override {
    if (service_) {
      service_->close_stdin();
      service_->wait();
    }
    keepalive_.reset();
    mic_.reset();
    sink_.reset();
  }

  void plug() { mic_ = pulse::exact_feed_mic("meetmic", kFeed, kDevice); }

  json request(json r, std::chrono::milliseconds timeout = 120s) {
    const std::string id = r["id"];
    service_->send(r);
    auto answer = service_->response(id, timeout, &seen_);
    EXPECT_TRUE(answer.has_value()) << id;
    return answer.value_or(json());
  }
  json ok(json r) {
    auto answer = request(std::move(r));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }
  // The response to `id`, read now or already among the lines kept while waiting for another.
  std::optional<json> answer_of(const std::string& id) {
    for (const auto& l : seen_) {
      if (l.value("id", "") == id && l.contains("ok")) return l;
    }
    return service_->response(id, 120s, &seen_);
  }
  // Cancels and waits until the cancel's own thread has taken the recording's files back.
  json cancel(const std::string& recording) {
    json answer =
        request(json{{"id", "cancel-" + recording}, {"type", "cancel-meeting-recording"}, {"recordingId", recording}});
    EXPECT_TRUE(cancel_complete(recording));
    return answer;
  }
  // Whether the cancel of `recording` has finished (each recording id is cancelled once per test).
  bool cancel_complete(const std::string& recording) {
    return service_->wait_stderr("cancel of meeting recording " + recording + " is complete", 120s);
  }
  json start_request(const std::string& recording, const fs::path& dir, bool keep,
                     const std::string& device = kDevice) {
    return json{{"id", "start-" + recording}, {"type", "start-meeting-recording"}, {"recordingId", recording},
                {"dir", dir.string()},        {"keepAudio", keep},                 {"inputDevice", device}};
  }
  void start(const std::string& recording, const fs::path& dir, bool keep) {
    ok(start_request(recording, dir, keep));
    EXPECT_TRUE(has_event([&](const json& e) {
      return e.value("event", "") == "meeting-recording-state" && e.value("state", "") == "recording" &&
             e.value("recordingId", "") == recording && e.value("systemAudio", "") == "ok";
    }));
  }
  json stop(const std::string& recording) {
    return request(json{{"id", "stop-" + recording}, {"type", "stop-meeting-recording"}, {"recordingId", recording}},
                   120s);
  }
  // Plays the scripted sentence into the virtual microphone and waits until it has been played.
  void say_hello() {
    pulse::Child player(sentence_player(kFeed, hello_f32()));
    EXPECT_TRUE(player.wait(120s).has_value());
  }
  // Waits for the recording's "error" state event and returns its message.
  std::string await_error_state(const std::string& recording) {
    auto failed = service_->read_until(
        [&](const json& e) { return e.value("recordingId", "") == recording && e.value("state", "") == "error"; },
        120s, &seen_);
    EXPECT_TRUE(failed.has_value());
    return failed ? failed->value("message", "") : std::string();
  }
  // Waits for the recording's live "Hello" chunk; `heard` tells the sentence played from its text.
  void await_hello(const std::string& recording, bool (*heard)(const std::string&) = heard_hello) {
    auto chunk = service_->read_until(
        [&](const json& l) { return l.value("event", "") == "meeting-transcript-chunk"; }, 120s, &seen_);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_TRUE(heard(chunk->value("text", ""))) << chunk->dump() << "\n" << capture_log();
    EXPECT_EQ((*chunk)["channel"], "me");
    EXPECT_EQ((*chunk)["recordingId"], recording);
    seen_.push_back(*chunk);
  }
  // The service's log lines about its capture streams, for a failure's message: a stream that
  // stalled or was rebuilt mid-sentence explains a sentence heard wrong.
  std::string capture_log() const {
    std::string out;
    std::istringstream lines(service_->stderr_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("capture") != std::string::npos || line.find("tap") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  // The transcript chunks read so far, a line each, for a failure's message.
  std::string chunks_seen() const {
    std::string out;
    for (const auto& l : seen_) {
      if (l.value("event", "") == "meeting-transcript-chunk") out += l.dump() + "\n";
    }
    return out;
  }
  bool has_event(const std::function<bool(const json&)>& pred) {
    if (std::any_of(seen_.begin(), seen_.end(), pred)) return true;
    auto line = service_->read_until(pred, 120s, &seen_);
    if (line) seen_.push_back(*line);
    return line.has_value();
  }
  // Reads for `span`, keeping everything.
  void read_for(std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      service_->read_until([](const json&) { return false; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), &seen_);
    }
  }

  // Replaces the service with one started with `env` (faults preloaded, say), model selected.
  void restart_service(std::vector<std::string> env) {
    service_->close_stdin();
    service_->wait();
    service_ = ServiceProcess::service(dir_ / "models", std::move(env));
    seen_.clear();
    ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  }

  TempDir dir_;
  std::unique_ptr<pulse::ScopedModule> sink_;
  std::unique_ptr<pulse::ScopedModule> mic_;
  std::unique_ptr<pulse::Child> keepalive_;
  std::unique_ptr<ServiceProcess> service_;
  std::vector<json> seen_;
};

}  // namespace voxmere::testing
