// Meeting recordings as the host sees them, against the private PulseAudio daemon. The microphone is a
// clocked 16 kHz float virtual source (a null sink and a remap of its monitor), fed with one spoken
// sentence whose samples are all non-positive except a short stretch of 1.0 in its middle: the
// generated Parakeet model reads that stretch as the single token "Hello" wherever its frames fall,
// and the real Silero VAD v4 still hears the sentence as speech. System audio is the default sink's
// monitor, which hears the silence the fixture keeps playing.
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/recovery.h"
#include "meeting/spool.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "Meeting_Mic";
constexpr const char* kFeed = "meetfeed";

std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::vector<float> v(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// The first sentence of the speech fixture, scripted to say "Hello"; written once per test binary.
const fs::path& hello_f32() {
  static const fs::path path = [] {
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
  }();
  return path;
}

double wav_seconds(const fs::path& wav) {
  // 16-bit mono 16 kHz with a 44-byte header (the spool's own format).
  return static_cast<double>(fs::file_size(wav) - 44) / 2.0 / 16000.0;
}

class MeetingRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERE_REQUIRE_PULSE();
    sink_ = std::make_unique<pulse::ScopedModule>(
        "module-null-sink", std::vector<std::string>{std::string("sink_name=") + kFeed, "format=float32le",
                                                     "rate=16000", "channels=1",
                                                     "sink_properties=device.description=Meeting_Feed"});
    plug();
    ASSERT_TRUE(sink_->loaded() && mic_->loaded());
    // A silent low-latency stream keeps the null sink rendering in small blocks.
    keepalive_ = std::make_unique<pulse::Child>(std::vector<std::string>{
        "pacat", "-p", "-d", kFeed, "--latency-msec=50", "--raw", "--format=float32le", "--rate=16000",
        "--channels=1", "/dev/zero"});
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

  void plug() {
    mic_ = std::make_unique<pulse::ScopedModule>(
        "module-remap-source",
        std::vector<std::string>{"source_name=meetmic", std::string("master=") + kFeed + ".monitor", "channels=1",
                                 std::string("source_properties=device.description=") + kDevice});
  }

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
                   60s);
  }
  // Plays the scripted sentence into the virtual microphone and waits until it has been played.
  void say_hello() {
    pulse::Child player({"pacat", "-p", "-d", kFeed, "--latency-msec=50", "--raw", "--format=float32le",
                         "--rate=16000", "--channels=1", hello_f32().string()});
    EXPECT_TRUE(player.wait(120s).has_value());
  }
  // Waits for the recording's live "Hello" chunk.
  void await_hello(const std::string& recording) {
    auto chunk = service_->read_until(
        [&](const json& l) { return l.value("event", "") == "meeting-transcript-chunk"; }, 20s, &seen_);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ((*chunk)["text"], "Hello");
    EXPECT_EQ((*chunk)["channel"], "me");
    EXPECT_EQ((*chunk)["recordingId"], recording);
    seen_.push_back(*chunk);
  }
  bool has_event(const std::function<bool(const json&)>& pred) {
    if (std::any_of(seen_.begin(), seen_.end(), pred)) return true;
    auto line = service_->read_until(pred, 20s, &seen_);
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

  TempDir dir_;
  std::unique_ptr<pulse::ScopedModule> sink_;
  std::unique_ptr<pulse::ScopedModule> mic_;
  std::unique_ptr<pulse::Child> keepalive_;
  std::unique_ptr<ServiceProcess> service_;
  std::vector<json> seen_;
};

TEST_F(MeetingRecording, RequestsForARecordingThatIsNotThere) {
  auto stopped = stop("ghost");
  EXPECT_EQ(stopped["error"], json({{"kind", "busy"}, {"message", "No matching meeting recording in progress"}}));
  auto retried = request(json{{"id", "retry"}, {"type", "retry-meeting-microphone"}, {"recordingId", "ghost"}});
  EXPECT_EQ(retried["error"], json({{"kind", "busy"}, {"message", "Recording is no longer active"}}));
  EXPECT_EQ(ok(json{{"id", "rearm"}, {"type", "rearm-meeting-capture"}, {"recordingId", "ghost"}}), nullptr);
  // Cancel always succeeds and touches nothing it did not create.
  EXPECT_EQ(ok(json{{"id", "cancel"}, {"type", "cancel-meeting-recording"}, {"recordingId", "ghost"}}), nullptr);
  EXPECT_TRUE(has_event([](const json& e) {
    return e == json::parse(R"({"event":"meeting-recording-state","recordingId":"ghost","state":"idle"})");
  }));
}

// What a stop leaves, with and without the audio kept, and for a recording that heard nothing.
TEST_F(MeetingRecording, StopLeavesTranscriptFilesAndTheKeptAudio) {
  struct Case {
    const char* recording;
    bool keep;
    bool speak;
  };
  for (const Case c : {Case{"kept", true, true}, Case{"dropped", false, true}, Case{"silent", true, false}}) {
    SCOPED_TRACE(c.recording);
    const fs::path rec = dir_ / c.recording;
    start(c.recording, rec, c.keep);
    const auto t0 = Clock::now();
    if (c.speak) {
      say_hello();
      await_hello(c.recording);
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    const double recorded = std::chrono::duration<double>(Clock::now() - t0).count();
    auto answer = stop(c.recording);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const auto& result = answer["result"];
    EXPECT_EQ(result["transcriptPath"], (rec / "transcript.md").string());
    EXPECT_EQ(result["transcriptEmpty"], !c.speak);
    EXPECT_EQ(result["pendingTranscription"], false);
    std::vector<std::string> audio;
    if (c.keep) {
      audio = {(rec / "audio" / "me.wav").string(), (rec / "audio" / "them.wav").string(),
               (rec / "audio" / "mixed.wav").string()};
    }
    EXPECT_EQ(result["audioPaths"], json(audio));
    EXPECT_FALSE(fs::exists(rec / "spool"));
    EXPECT_EQ(fs::exists(rec / "audio"), c.keep);

    std::ifstream md_in(rec / "transcript.md");
    const std::string md((std::istreambuf_iterator<char>(md_in)), std::istreambuf_iterator<char>());
    if (c.speak) {
      EXPECT_TRUE(std::regex_match(md, std::regex(R"(\[00:00:0\d\] Me: Hello\n\n?)"))) << md;
      std::ifstream jsonl(rec / "transcript.jsonl");
      std::string line;
      ASSERT_TRUE(std::getline(jsonl, line));
      EXPECT_EQ(json::parse(line)["text"], "Hello");
      EXPECT_EQ(json::parse(line)["channel"], "me");
      EXPECT_FALSE(std::getline(jsonl, line));
    } else {
      EXPECT_EQ(md, "");
    }
    if (c.keep) {
      // Nothing of the microphone is lost: the channel file spans the whole recording.
      EXPECT_GE(wav_seconds(rec / "audio" / "me.wav"), recorded - 0.5);
      EXPECT_GE(fs::file_size(rec / "audio" / "mixed.wav"), fs::file_size(rec / "audio" / "me.wav"));
    }
    EXPECT_TRUE(has_event([&](const json& e) {
      return e.value("event", "") == "meeting-recording-state" && e.value("recordingId", "") == c.recording &&
             e.value("state", "") == "idle";
    }));
  }
}

TEST_F(MeetingRecording, LevelEventsTickEvery75msUntilTheStop) {
  start("levels", dir_ / "levels", false);
  seen_.clear();
  const auto t0 = Clock::now();
  say_hello();
  read_for(300ms);
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<json> levels;
  for (const auto& l : seen_) {
    if (l.value("event", "") == "audio-level") levels.push_back(l);
  }
  // About one event per 75 ms; generous bounds for a loaded machine.
  EXPECT_GE(static_cast<double>(levels.size()), span / 0.075 * 0.5) << levels.size() << " in " << span << " s";
  EXPECT_LE(static_cast<double>(levels.size()), span / 0.075 * 1.5 + 2);
  std::uint64_t last_callbacks = 0;
  double loudest = 0;
  for (const auto& l : levels) {
    std::set<std::string> keys;
    for (auto it = l.begin(); it != l.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"event", "micCallbacks", "rms", "systemRms"}));
    EXPECT_EQ(l["systemRms"], 0.0);
    EXPECT_GE(l["micCallbacks"].get<std::uint64_t>(), last_callbacks);
    last_callbacks = l["micCallbacks"].get<std::uint64_t>();
    loudest = std::max(loudest, l["rms"].get<double>());
  }
  EXPECT_GT(last_callbacks, 10u);
  EXPECT_GT(loudest, 0.01);
  ASSERT_EQ(stop("levels")["ok"], true);
  read_for(500ms);  // events queued before the response may still come
  seen_.clear();
  read_for(1000ms);
  for (const auto& l : seen_) EXPECT_NE(l.value("event", ""), "audio-level") << l.dump();
}

// A start is refused while another is starting; a start without its microphone times out and frees
// the slot for the next one.
TEST_F(MeetingRecording, StartRefusalsAndTheMicrophoneTimeout) {
  service_->send(start_request("absent", dir_ / "absent", true, "USB Headset"));
  auto busy = request(start_request("second", dir_ / "second", true));
  EXPECT_EQ(busy["error"], json({{"kind", "busy"}, {"message", "A meeting recording is already in progress"}}));
  auto timed_out = service_->response("start-absent", 30s, &seen_);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ((*timed_out)["error"],
            json({{"kind", "microphone-start-timeout"},
                  {"message", "The microphone did not start. Check your input device and try recording again."}}));
  EXPECT_TRUE(has_event([](const json& e) {
    return e.value("recordingId", "") == "absent" && e.value("state", "") == "error" &&
           e.value("message", "").rfind("The microphone did not start.", 0) == 0;
  }));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  const std::string err = service_->stderr_text();
  EXPECT_NE(err.find("retrying in 1000ms: Input device 'USB Headset' not found"), std::string::npos);
  start("after", dir_ / "after", false);
  EXPECT_EQ(stop("after")["ok"], true);
}

// Cancel deletes only what the recording wrote: a folder the user had keeps the user's files, a
// folder the start created goes.
TEST_F(MeetingRecording, CancelRemovesOnlyWhatTheRecordingCreated) {
  const fs::path own = dir_ / "own";
  fs::create_directories(own);
  std::ofstream(own / "notes.txt") << "agenda";
  start("own", own, true);
  say_hello();
  await_hello("own");
  EXPECT_TRUE(fs::exists(own / "transcript.jsonl"));
  EXPECT_TRUE(fs::exists(own / "spool"));
  EXPECT_EQ(ok(json{{"id", "c1"}, {"type", "cancel-meeting-recording"}, {"recordingId", "own"}}), nullptr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(own)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  std::ifstream notes(own / "notes.txt");
  std::string text;
  notes >> text;
  EXPECT_EQ(text, "agenda");

  const fs::path fresh = dir_ / "fresh" / "rec";
  start("fresh", fresh, true);
  std::this_thread::sleep_for(1500ms);  // a batch reaches the spool
  EXPECT_EQ(ok(json{{"id", "c2"}, {"type", "cancel-meeting-recording"}, {"recordingId", "fresh"}}), nullptr);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(stop("fresh")["error"]["message"], "No matching meeting recording in progress");
}

// A cancel while the start still waits for the microphone: the start ends with an error instead of
// installing a recording over a deleted folder, and the slot is free again.
TEST_F(MeetingRecording, CancelDuringStartEndsThatStart) {
  service_->send(start_request("early", dir_ / "early", true, "USB Headset"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ok(json{{"id", "c"}, {"type", "cancel-meeting-recording"}, {"recordingId", "early"}}), nullptr);
  auto started = service_->response("start-early", 30s, &seen_);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["ok"], false);
  EXPECT_EQ((*started)["error"]["kind"], "busy");
  EXPECT_EQ((*started)["error"]["message"], "Meeting recording was cancelled while it was starting");
  EXPECT_FALSE(fs::exists(dir_ / "early"));
  EXPECT_EQ(stop("early")["error"]["message"], "No matching meeting recording in progress");
  start("next", dir_ / "next", false);
  EXPECT_EQ(stop("next")["ok"], true);
}

// The microphone disappears mid-meeting and comes back: the capture rebuilds itself on the same
// channel, and what is said after the return is transcribed.
TEST_F(MeetingRecording, UnpluggedMicrophoneIsRebuiltWhenItReturns) {
  const fs::path rec = dir_ / "unplug";
  start("unplug", rec, true);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(1500ms);
  mic_.reset();
  const auto unplugged = Clock::now();
  ASSERT_TRUE(service_->wait_stderr("retrying in 1000ms: Input device 'Meeting_Mic' not found", 120s));
  std::this_thread::sleep_for(1000ms);
  plug();
  ASSERT_TRUE(mic_->loaded());
  ASSERT_TRUE(pulse::wait_until(
      [&] {
        const std::string err = service_->stderr_text();
        return std::count(err.begin(), err.end(), '\n') > 0 &&
               std::regex_search(err, std::regex(R"(not found\n(.*\n)*.*stream \(re\)built at 16000 Hz)"));
      },
      120s));
  const auto replugged = Clock::now();
  say_hello();
  await_hello("unplug");
  const auto stopped = Clock::now();
  auto answer = stop("unplug");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  using secs = std::chrono::duration<double>;
  const double expected = secs(unplugged - t0).count() + secs(stopped - replugged).count();
  EXPECT_GE(wav_seconds(rec / "audio" / "me.wav"), expected - 1.0);
  EXPECT_LE(wav_seconds(rec / "audio" / "me.wav"), secs(stopped - t0).count() + 1.0);
}

// "retry-meeting-microphone" restarts the capture thread and "rearm-meeting-capture" rebuilds the
// stream; the meeting's channel and pipeline go on, so speech after both still arrives.
TEST_F(MeetingRecording, RetryAndRearmRebuildTheMicrophoneOnTheSameChannel) {
  start("again", dir_ / "again", false);
  EXPECT_EQ(ok(json{{"id", "retry"}, {"type", "retry-meeting-microphone"}, {"recordingId", "again"}}), nullptr);
  // A rearm that comes while a stream is being built is served by that build, so wait for it.
  auto built = [&](std::size_t n) {
    return pulse::wait_until(
        [&] {
          const std::string err = service_->stderr_text();
          std::size_t count = 0;
          for (auto pos = err.find("stream (re)built at"); pos != std::string::npos;
               pos = err.find("stream (re)built at", pos + 1)) {
            ++count;
          }
          return count >= n;
        },
        120s);
  };
  EXPECT_TRUE(built(2));
  EXPECT_EQ(ok(json{{"id", "rearm"}, {"type", "rearm-meeting-capture"}, {"recordingId", "again"}}), nullptr);
  EXPECT_TRUE(service_->wait_stderr("meeting mic capture rebuild requested; rebuilding", 120s));
  say_hello();
  await_hello("again");
  auto answer = stop("again");
  EXPECT_EQ(answer["result"]["transcriptEmpty"], false);
  EXPECT_TRUE(built(3));  // the start, the retry's new thread, the rearm
}

// While a dictation runs the meeting only spools; a stop then hands the skipped spans on and keeps
// the spool for them.
TEST_F(MeetingRecording, StopDuringADictationLeavesTheSpansPending) {
  const fs::path rec = dir_ / "deferred";
  start("deferred", rec, false);
  ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", pulse::kMicDescription}});
  ok(json{{"id", "dictate"}, {"type", "start-recording"}});
  say_hello();
  std::this_thread::sleep_for(1000ms);
  auto answer = stop("deferred");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["pendingTranscription"], true);
  EXPECT_EQ(answer["result"]["transcriptEmpty"], true);
  for (const auto& l : seen_) EXPECT_FALSE(l.value("event", "") == "meeting-transcript-chunk") << l.dump();
  // The stop sends no "idle" of its own: the pass that took the spans reports instead.
  auto after = service_->read_until(
      [](const json& l) { return l.value("recordingId", "") == "deferred" && l.contains("state"); }, 30s, &seen_);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE((*after)["state"], "idle");
  request(json{{"id", "end"}, {"type", "cancel"}});
}

// A service killed in the middle of a meeting leaves every spool segment a readable WAV holding what
// was recorded, the transcript line already written stays whole, and a salvage of the folder
// afterwards recovers the audio into the channel and mixed files.
TEST_F(MeetingRecording, AKilledServiceLeavesReadableSegmentsThatASalvageRecovers) {
  using voxmere::meeting::transcript::Channel;
  const fs::path rec = dir_ / "killed";
  start("killed", rec, true);
  const auto t0 = Clock::now();
  say_hello();
  await_hello("killed");
  std::this_thread::sleep_for(1500ms);
  const double recorded = std::chrono::duration<double>(Clock::now() - t0).count();
  service_->kill_now();
  service_.reset();

  double spooled = 0;
  for (Channel channel : {Channel::Me, Channel::Them}) {
    const auto segments = voxmere::meeting::spool::list_existing_segments(rec, channel);
    ASSERT_FALSE(segments.empty());
    for (const auto& segment : segments) {
      auto samples = voxmere::meeting::spool::read_wav_samples(segment);
      ASSERT_TRUE(samples.has_value()) << segment << ": " << samples.error().message;
      EXPECT_DOUBLE_EQ(static_cast<double>(samples->size()) / 16000.0, wav_seconds(segment)) << segment;
      if (channel == Channel::Me) spooled += wav_seconds(segment);
    }
  }
  // The pipeline spools whole batches of about a second: at most the last one is lost with the process.
  EXPECT_GE(spooled, recorded - 1.5);
  std::ifstream jsonl(rec / "transcript.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(jsonl, line));
  EXPECT_EQ(json::parse(line)["text"], "Hello");

  voxmere::meeting::recovery::salvage_audio_on_finalize_error(rec);
  EXPECT_DOUBLE_EQ(wav_seconds(rec / "audio" / "me.wav"), spooled);
  EXPECT_TRUE(fs::exists(rec / "audio" / "them.wav"));
  EXPECT_GE(fs::file_size(rec / "audio" / "mixed.wav"), fs::file_size(rec / "audio" / "me.wav"));
}

}  // namespace
}  // namespace voxmere::testing
