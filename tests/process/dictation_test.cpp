// Dictation as the host sees it, against each private sound server: a float 16 kHz pipe source is the
// microphone, fed with speech that scripts the generated Parakeet model, so the final text is exact;
// the real Silero VAD v4 cuts the chunks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dictation_audio.h"
#include "support/mic_feed.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDevice = "Dictation_Pipe";

// The service with the generated model selected, the verified voice-activity model in its model
// directory, and the pipe source chosen as the input device.
class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERE_REQUIRE_PULSE();
    fifo_ = dir_ / "mic.fifo";
    source_ = pulse::exact_pipe_mic("dictmic", fifo_, kDevice);
    ASSERT_TRUE(source_->loaded());
    const fs::path models = dir_ / "models";
    install_recording_models(models);
    service_ = ServiceProcess::service(models);
    ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", kDevice}});
  }
  void TearDown() override {
    if (service_) {
      service_->close_stdin();
      service_->wait();
    }
  }

  // Lines read while waiting for a response are kept in seen_.
  json request(json r) {
    const std::string id = r["id"];
    service_->send(r);
    auto answer = service_->response(id, 120s, &seen_);
    EXPECT_TRUE(answer.has_value()) << id;
    return answer.value_or(json());
  }
  json ok(json r) {
    auto answer = request(std::move(r));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }
  std::string status() { return ok(json{{"id", "st"}, {"type", "get-state"}}); }
  // Starts a dictation whose microphone gives `audio` from the recording's first sample on, and waits
  // until the pipe source has read all of it. Without `connected` it neither feeds nor waits for the
  // stream (whose worker may fail before it records).
  json start(json extra = json::object(), std::vector<float> audio = {}, bool connected = true) {
    json result;
    if (!connected) return begin(extra);
    auto feed = start_feeding(extra, std::move(audio), MicFeed::Pace::AtOnce, &result);
    EXPECT_TRUE(fed_whole(feed.get()));
    return result;
  }
  // The same with the feed returned while it runs, paced like a microphone where asked.
  std::unique_ptr<MicFeed> start_feeding(const json& extra, std::vector<float> audio, MicFeed::Pace pace,
                                         json* result) {
    return start_with_feed(
        fifo_, std::move(audio), pace, [&] { *result = begin(extra); }, [] { return recording_from_pipe(); });
  }
  json begin(const json& extra) {
    json r{{"id", "start"}, {"type", "start-recording"}};
    r.update(extra);
    return ok(r);
  }
  // The responses to `ids`, in whatever order they come.
  std::map<std::string, json> responses(std::set<std::string> ids) {
    std::map<std::string, json> got;
    while (!ids.empty()) {
      auto line = service_->read_until([&](const json& l) { return l.contains("id") && ids.count(l["id"]); }, 300s,
                                       &seen_);
      if (!line) break;
      ids.erase((*line)["id"].get<std::string>());
      got[(*line)["id"]] = *line;
    }
    return got;
  }
  // Waits for an event, keeping it (and what came before) in seen_.
  void await_event(const std::string& name, std::chrono::milliseconds limit = 120s) {
    auto line = service_->read_until([&](const json& l) { return l.value("event", "") == name; }, limit, &seen_);
    ASSERT_TRUE(line.has_value()) << name;
    seen_.push_back(*line);
  }
  static bool recording_from_pipe() {
    auto sources = pulse::pactl({"list", "short", "sources"}).out;
    auto at = sources.find("\tdictmic\t");
    if (at == std::string::npos) return false;
    auto line_start = sources.rfind('\n', at);
    const std::string index = sources.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                             at - (line_start == std::string::npos ? 0 : line_start + 1));
    auto outputs = pulse::pactl({"list", "short", "source-outputs"}).out;
    std::size_t pos = 0;
    while (pos < outputs.size()) {
      auto end = outputs.find('\n', pos);
      std::string line = outputs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? outputs.size() : end + 1;
      auto t1 = line.find('\t');
      if (t1 == std::string::npos) continue;
      auto t2 = line.find('\t', t1 + 1);
      if (line.substr(t1 + 1, t2 - t1 - 1) == index) return true;
    }
    return false;
  }
  // Gives the pipe source and the worker time to take in what was fed.
  void settle() { std::this_thread::sleep_for(600ms); }
  // The events seen so far and up to "recording-state" "idle" (queued before the stop response, they
  // may still come after it), without "audio-level"; seen_ is emptied.
  std::vector<json> events_through_idle() {
    std::vector<json> seen = std::move(seen_);
    seen_.clear();
    auto has_idle = [](const std::vector<json>& lines) {
      for (const auto& l : lines) {
        if (l.value("event", "") == "recording-state" && l.value("state", "") == "idle") return true;
      }
      return false;
    };
    if (!has_idle(seen)) {
      service_->read_until([](const json& l) { return l.value("event", "") == "recording-state" &&
                                                      l.value("state", "") == "idle"; },
                           300s, &seen);
      seen.push_back(json{{"event", "recording-state"}, {"state", "idle"}});
    }
    std::vector<json> events;
    for (auto& l : seen) {
      if (l.contains("event") && l["event"] != "audio-level") events.push_back(l);
    }
    return events;
  }

  TempDir dir_;
  std::vector<json> seen_;
  fs::path fifo_;
  std::unique_ptr<pulse::ScopedModule> source_;
  std::unique_ptr<ServiceProcess> service_;
};

json state_event(const char* s) { return json{{"event", "recording-state"}, {"state", s}}; }
json text_event(const std::string& t) { return json{{"event", "text"}, {"text", t}}; }

TEST_F(Dictation, StopDeliversTheExactTextByDeliveryAndSession) {
  const auto audio = dictation_test::scripted_fixture(VOXMERE_VAD_FIXTURE_DIR);
  struct Case {
    const char* name;
    json start;
    json stop;
    bool speak;
    std::string text;
    bool text_event;
  };
  const std::vector<Case> cases{
      {"events", json::object(), json::object(), true, dictation_test::kScriptedText, true},
      {"response", json::object(), json{{"delivery", "response"}}, true, dictation_test::kScriptedText, false},
      {"empty text", json::object(), json::object(), false, "", false},
      {"session asks for events", json{{"partialMode", "calendar"}, {"sessionId", "cal"}},
       json{{"delivery", "events"}, {"sessionId", "cal"}}, true, dictation_test::kScriptedText, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = start(c.start, c.speak ? audio : std::vector<float>{});
    json stop{{"id", "stop"}, {"type", "stop-recording"}};
    stop.update(c.stop);
    if (c.start.contains("sessionId")) {
      EXPECT_EQ(result["sessionId"], "cal");
      ASSERT_TRUE(result["generation"].is_number());
      stop["captureGeneration"] = result["generation"];
    } else {
      EXPECT_TRUE(result.is_null());
    }
    settle();
    EXPECT_EQ(status(), "recording");
    auto stopped = request(stop);
    EXPECT_EQ(stopped, json({{"id", "stop"}, {"ok", true}, {"result", {{"text", c.text}}}}));

    std::vector<json> expected{state_event("recording")};
    expected.push_back(state_event("transcribing"));
    if (c.text_event) expected.push_back(text_event(c.text));
    expected.push_back(state_event("idle"));
    // Audio fed all at once may outrun a session's live preview; its events are tested below with
    // audio that arrives in real time.
    auto events = events_through_idle();
    std::erase_if(events, [](const json& e) { return e["event"] == "partial" || e["event"] == "partial-error"; });
    EXPECT_EQ(events, expected);
    EXPECT_EQ(status(), "idle");
  }
}

TEST_F(Dictation, RefusedStartsLeaveTheStateAsItWas) {
  const std::string longest(128, 's');
  struct Case {
    const char* name;
    json start;
    std::string kind;
    std::string message;
  };
  const std::string bounded = "Calendar partial mode requires a bounded sessionId";
  const std::vector<Case> cases{
      {"partial mode without session", json{{"partialMode", "calendar"}}, "modelError", bounded},
      {"session without partial mode", json{{"sessionId", "s"}}, "modelError", bounded},
      {"empty session", json{{"partialMode", "calendar"}, {"sessionId", ""}}, "modelError", bounded},
      {"129-byte session", json{{"partialMode", "calendar"}, {"sessionId", longest + "s"}}, "modelError", bounded},
      {"missing device", json::object(), "audioError", "Input device 'Nowhere' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == "audioError") ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", "Nowhere"}});
    json r{{"id", "start"}, {"type", "start-recording"}};
    r.update(c.start);
    EXPECT_EQ(request(r), json({{"id", "start"}, {"ok", false}, {"error", {{"kind", c.kind}, {"message", c.message}}}}));
    EXPECT_EQ(status(), "idle");
  }
  ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", kDevice}});

  // A 128-byte session is accepted; a start while recording is refused and changes nothing.
  const json result = start(json{{"partialMode", "calendar"}, {"sessionId", longest}});
  EXPECT_EQ(result["sessionId"], longest);
  EXPECT_EQ(request(json{{"id", "again"}, {"type", "start-recording"}}),
            json({{"id", "again"}, {"ok", false},
                  {"error", {{"kind", "busy"}, {"message", "Recording already in progress"}}}}));
  EXPECT_EQ(status(), "recording");
  EXPECT_EQ(ok(json{{"id", "stop"}, {"type", "stop-recording"}, {"sessionId", longest},
                    {"captureGeneration", result["generation"]}}),
            json({{"text", ""}}));

  // Without a selected model.
  service_->close_stdin();
  service_->wait();
  service_ = ServiceProcess::service(dir_ / "models");
  EXPECT_EQ(request(json{{"id", "start"}, {"type", "start-recording"}}),
            json({{"id", "start"}, {"ok", false}, {"error", {{"kind", "modelError"}, {"message", "no model selected"}}}}));
  EXPECT_EQ(status(), "idle");
}

// The watchdog stops the recording by itself; without a request to answer the text goes out as an
// event, also for a calendar session (whose text would otherwise be lost), which the event then names
// by its `sessionId` and `generation` so that the host can route it.
TEST_F(Dictation, WatchdogStopsAndPublishesTheText) {
  // The first sentence; a clocked microphone gives it in real time, and there the cap lets all of it
  // in first, with room for a stream that a busy machine connects late.
  const auto fixture = dictation_test::scripted_fixture(VOXMERE_VAD_FIXTURE_DIR);
  const std::vector<float> audio(fixture.begin(), fixture.begin() + 6 * 16000);
  const int cap = pulse::server().pipe_source_is_clocked ? 6 + 6 : 2;
  struct Case {
    const char* name;
    json start;
    bool speak;
  };
  const std::vector<Case> cases{
      {"0 s", json{{"maxDurationSecs", 0}}, false},
      {"capped", json{{"maxDurationSecs", cap}}, true},
      {"capped with a session", json{{"maxDurationSecs", cap}, {"partialMode", "calendar"}, {"sessionId", "cal"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const json result = c.speak ? start(c.start, audio) : start(c.start, {}, false);
    auto events = events_through_idle();
    const auto took = std::chrono::steady_clock::now() - t0;
    // A session's live preview may fall behind audio fed all at once (one "partial-error" at most).
    const auto partial_errors = std::erase_if(events, [](const json& e) { return e["event"] == "partial-error"; });
    EXPECT_LE(partial_errors, 1u);
    std::erase_if(events, [](const json& e) { return e["event"] == "partial"; });
    std::vector<json> expected{state_event("recording")};
    expected.push_back(state_event("transcribing"));
    if (c.speak) {
      json text = text_event("Hello, world");
      if (c.start.contains("sessionId")) {
        text["generation"] = result["generation"];
        text["sessionId"] = c.start["sessionId"];
      }
      expected.push_back(text);
    }
    expected.push_back(state_event("idle"));
    EXPECT_EQ(events, expected);
    if (c.speak) {
      EXPECT_GE(took, std::chrono::seconds(cap));
    }
    EXPECT_TRUE(service_->wait_stderr(fmt::format("[speech] watchdog: recording reached {}s cap, auto-stopping",
                                                  c.start["maxDurationSecs"].get<int>())));
    EXPECT_EQ(status(), "idle");
    EXPECT_EQ(request(json{{"id", "late"}, {"type", "stop-recording"}}),
              json({{"id", "late"}, {"ok", false}, {"error", {{"kind", "busy"}, {"message", "not recording"}}}}));
  }
}

// Requests that come while a stop is transcribing. The test holds the transcription busy itself: the
// service runs with the model's load held (the preloaded fault library makes the open of its encoder
// wait while a file exists), so the finalize waits for the model until the test lets it go.
TEST_F(Dictation, RequestsWhileTranscribing) {
  const auto audio = dictation_test::scripted_fixture(VOXMERE_VAD_FIXTURE_DIR);
  const fs::path hold = dir_ / "hold-model-load";
  for (const char* second : {"stop-recording", "cancel"}) {
    SCOPED_TRACE(second);
    { std::ofstream(hold) << "held"; }
    struct Release {  // also when an assertion ends the case early
      fs::path path;
      ~Release() {
        std::error_code ec;
        fs::remove(path, ec);
      }
    } release{hold};
    service_->close_stdin();
    service_->wait();
    service_ = ServiceProcess::service(
        dir_ / "models", {"LD_PRELOAD=" + std::string(VOXMERE_FAULT_INJECT),
                          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
                          "VOXMERE_FAULT_HOLD_MATCH=encoder-model.int8.onnx", "VOXMERE_FAULT_HOLD_WHILE=" + hold.string()});
    ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", kDevice}});
    ok(json{{"id", "m"}, {"type", "set-audio-metering"}, {"enabled", true}});
    // The speech, then a steady level that the pipe source leaves as the latest buffer's: once the
    // level events show it, the service has all the speech and the stop has chunks to transcribe. A
    // clocked source gives the level only while it plays, then silence, so there it plays for longer.
    std::vector<float> fed = audio;
    fed.insert(fed.end(), pulse::server().pipe_source_is_clocked ? 32000 : 8000, 0.1f);
    start(json::object(), fed);
    ASSERT_TRUE(service_->read_until(
        [](const json& l) {
          return l.value("event", "") == "audio-level" && std::abs(l.value("rms", 0.0) - 0.1) < 0.01;
        },
        120s, &seen_));
    service_->send(json{{"id", "stop"}, {"type", "stop-recording"}});
    service_->send(json{{"id", "second"}, {"type", second}});
    auto got = responses({"second"});
    ASSERT_EQ(got.size(), 1u);
    fs::remove(hold);  // the model loads, the finalize goes on
    auto stopped = responses({"stop"});
    ASSERT_EQ(stopped.size(), 1u);
    got["stop"] = stopped["stop"];
    if (std::string(second) == "cancel") {
      EXPECT_EQ(got["second"], json({{"id", "second"}, {"ok", true}, {"result", nullptr}}));
      EXPECT_EQ(got["stop"],
                json({{"id", "stop"}, {"ok", false}, {"error", {{"kind", "busy"}, {"message", "recording cancelled"}}}}));
      // The cancel's own "idle"; the finalizer of the cancelled recording sends nothing.
      EXPECT_EQ(events_through_idle(),
                (std::vector<json>{state_event("recording"), state_event("transcribing"), state_event("idle")}));
      ok(json{{"id", "m"}, {"type", "set-audio-metering"}, {"enabled", false}});
      std::vector<json> later;
      service_->read_until([](const json&) { return false; }, 300ms, &later);
      std::erase_if(later, [](const json& l) { return l.value("event", "") == "audio-level"; });
      EXPECT_TRUE(later.empty()) << later.front().dump();
    } else {
      EXPECT_EQ(got["second"],
                json({{"id", "second"}, {"ok", false}, {"error", {{"kind", "busy"}, {"message", "not recording"}}}}));
      EXPECT_EQ(got["stop"]["ok"], true) << got["stop"].dump();  // the text of what came before the stop
      events_through_idle();
    }
    EXPECT_EQ(status(), "idle");
  }
  // A late finalizer of the cancelled recording must not touch the next one.
  start(json::object(), audio);
  settle();
  EXPECT_EQ(ok(json{{"id", "stop"}, {"type", "stop-recording"}}), json({{"text", dictation_test::kScriptedText}}));
}

TEST_F(Dictation, AudioLevelEventsFollowTheMeteringSwitch) {
  auto count_levels = [&](std::chrono::milliseconds window) {
    std::vector<json> lines;
    service_->read_until([](const json&) { return false; }, window, &lines);
    int levels = 0;
    for (const auto& l : lines) {
      if (l.value("event", "") == "audio-level") {
        EXPECT_TRUE(l["rms"].is_number());
        EXPECT_EQ(l.size(), 2u);
        ++levels;
      }
    }
    return levels;
  };
  start();
  EXPECT_EQ(count_levels(400ms), 0);
  ok(json{{"id", "m"}, {"type", "set-audio-metering"}, {"enabled", true}});
  // Three ticks, however slowly a loaded machine runs them.
  int levels = 0;
  for (const auto end = std::chrono::steady_clock::now() + 120s; levels < 3 && std::chrono::steady_clock::now() < end;)
    levels += count_levels(100ms);
  EXPECT_GE(levels, 3);
  ok(json{{"id", "m"}, {"type", "set-audio-metering"}, {"enabled", false}});
  // A tick that read the switch just before it went off may still come, late; no other does.
  EXPECT_LE(count_levels(500ms), 1);
  ok(json{{"id", "c"}, {"type", "cancel"}});
}

// A worker that cannot start (its voice-activity model is unusable and cannot be fetched) ends while
// recording: the state stays "recording", the monitor stops its level events, and the stop answers
// with the worker's error at once.
TEST_F(Dictation, AWorkerThatFailsEarlyAnswersTheStopWithItsError) {
  // A file where the voice-activity model's folder should be fails the worker before any download:
  // a request would reach whichever test's loopback server holds the port at the time.
  fs::remove_all(dir_ / "models" / "silero-vad");
  std::ofstream(dir_ / "models" / "silero-vad") << "not a folder";
  ok(json{{"id", "m"}, {"type", "set-audio-metering"}, {"enabled", true}});
  start(json::object(), {}, false);
  // The worker may fail before the monitor's first tick, so no level event need come at all; once
  // the monitor has noticed, none comes any more.
  ASSERT_TRUE(pulse::wait_until(
      [&] {
        std::vector<json> lines;
        service_->read_until([](const json&) { return false; }, 300ms, &lines);
        for (const auto& l : lines) {
          if (l.value("event", "") == "audio-level") return false;
        }
        return true;
      },
      120s));
  EXPECT_EQ(status(), "recording");
  auto stopped = request(json{{"id", "stop"}, {"type", "stop-recording"}});
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_TRUE(stopped["error"]["kind"].is_string());
  EXPECT_TRUE(service_->wait_stderr("[speech] dictation failed kind="));
  EXPECT_EQ(status(), "idle");
}

// Live words: the speech comes at the pace of a microphone, 50 ms at a time, while the events are
// read.
TEST_F(Dictation, ASessionGetsLiveWordsThatGrowAndTheFinalTextStaysExact) {
  const auto audio = dictation_test::scripted_fixture(VOXMERE_VAD_FIXTURE_DIR);
  json result;
  std::vector<json> partials;
  std::size_t taken_at_first = 0;
  {
    auto feed = start_feeding(json{{"partialMode", "calendar"}, {"sessionId", "cal"}}, audio,
                              MicFeed::Pace::RealTime, &result);
    ASSERT_TRUE(feed);
    for (const auto end = std::chrono::steady_clock::now() + 300s;
         !feed->done() && !feed->failed() && std::chrono::steady_clock::now() < end;) {
      std::vector<json> lines;
      service_->read_until([](const json&) { return false; }, 100ms, &lines);
      for (auto& l : lines) {
        ASSERT_NE(l.value("event", ""), "partial-error") << l.dump();
        if (l.value("event", "") != "partial") continue;
        if (partials.empty()) taken_at_first = feed->taken();
        partials.push_back(l);
      }
    }
    ASSERT_TRUE(fed_whole(feed.get()));
  }
  settle();
  auto stopped = request(json{{"id", "stop"}, {"type", "stop-recording"}, {"sessionId", "cal"},
                              {"captureGeneration", result["generation"]}});
  EXPECT_EQ(stopped, json({{"id", "stop"}, {"ok", true}, {"result", {{"text", dictation_test::kScriptedText}}}}));
  for (auto& l : events_through_idle()) {
    if (l["event"] == "partial") partials.push_back(l);
    EXPECT_NE(l["event"], "partial-error");
    EXPECT_NE(l["event"], "text");  // a session's text comes in the response only
  }

  // One revision per new text, each the words so far; the first needs a whole window of audio. A
  // loaded machine runs fewer preview steps, and a step may then take two new words at once, so the
  // texts are the growing ones in order, possibly with some left out.
  ASSERT_GE(partials.size(), 1u);
  EXPECT_GE(taken_at_first, 20'480u);
  const std::vector<std::string> grows{"Hello, world", "Hello, world How are you?",
                                       "Hello, world How are you? Fine."};
  auto next = grows.begin();
  for (std::size_t i = 0; i < partials.size(); ++i) {
    EXPECT_EQ(partials[i]["revision"], i + 1);
    EXPECT_EQ(partials[i]["sessionId"], "cal");
    EXPECT_EQ(partials[i]["generation"], result["generation"]);
    EXPECT_EQ(partials[i].size(), 5u) << partials[i].dump();
    auto found = std::find(next, grows.end(), partials[i].value("text", ""));
    EXPECT_NE(found, grows.end()) << "not a next text of the sentence: " << partials[i].dump();
    if (found != grows.end()) next = found + 1;
  }
}

TEST_F(Dictation, ABrokenPreviewFailsOnceAndLeavesTheFinalText) {
  // A decoder-joint that lost one output: the preview refuses its steps, the final text needs none.
  service_->close_stdin();
  service_->wait();
  const fs::path models = dir_ / "models";
  fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet-parts" / "decoder-missing-logit.onnx",
                models / "parakeet-tdt-0.6b-v2" / "decoder_joint-model.int8.onnx",
                fs::copy_options::overwrite_existing);
  service_ = ServiceProcess::service(models);
  ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", kDevice}});

  const auto audio = dictation_test::scripted_fixture(VOXMERE_VAD_FIXTURE_DIR);
  json result;
  {
    auto feed = start_feeding(json{{"partialMode", "calendar"}, {"sessionId", "cal"}},
                              std::vector<float>(audio.begin(), audio.begin() + 6 * 16000), MicFeed::Pace::RealTime,
                              &result);
    ASSERT_TRUE(fed_whole(feed.get()));
  }
  // The preview fails on its first window, on its own thread; the failure is reported while the
  // dictation records, so a loaded machine that has not got there yet is waited for before the stop
  // (a preview failure found after the stop is no longer reported).
  await_event("partial-error", 300s);
  settle();
  auto stopped = request(json{{"id", "stop"}, {"type", "stop-recording"}, {"sessionId", "cal"},
                              {"captureGeneration", result["generation"]}});
  EXPECT_EQ(stopped, json({{"id", "stop"}, {"ok", true}, {"result", {{"text", "Hello, world"}}}}));
  std::vector<json> events = events_through_idle();
  const auto errors = std::count_if(events.begin(), events.end(),
                                    [](const json& e) { return e["event"] == "partial-error"; });
  const auto partials = std::count_if(events.begin(), events.end(),
                                      [](const json& e) { return e["event"] == "partial"; });
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(partials, 0);
}

// The microphone goes away in the middle of a dictation: the stream's error is logged, the audio
// already taken in is still transcribed, and the stop answers as usual.
TEST_F(Dictation, AMicrophoneUnpluggedMidDictationStillStopsWithTheTextSoFar) {
  const auto audio = dictation_test::scripted_fixture(VOXMERE_VAD_FIXTURE_DIR);
  start(json::object(), std::vector<float>(audio.begin(), audio.begin() + 6 * 16000));
  settle();
  source_.reset();
  EXPECT_TRUE(service_->wait_stderr("[speech] Audio input stream error"));
  EXPECT_EQ(status(), "recording");
  auto stopped = request(json{{"id", "stop"}, {"type", "stop-recording"}});
  EXPECT_EQ(stopped, json({{"id", "stop"}, {"ok", true}, {"result", {{"text", "Hello, world"}}}}));
  EXPECT_EQ(status(), "idle");
}

}  // namespace
}  // namespace voxmere::testing
