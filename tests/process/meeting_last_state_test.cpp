// Every meeting request is answered and every recording gets one last state: a start whose worker
// cannot be made gives its slot back, and a recording that a cancel ended hears nothing after the
// cancel's "idle", while the start or stop that the cancel cut short still answers with its error.
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/flag_file.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class MeetingLastState : public ::testing::Test {
 protected:
  void TearDown() override {
    if (service_) {
      service_->close_stdin();
      service_->wait();
    }
  }
  void launch(std::vector<std::string> env = {}) {
    const fs::path models = dir_ / "models";
    install_recording_models(models);
    service_ = ServiceProcess::service(models, std::move(env));
    EXPECT_EQ(request(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}})["ok"],
              true);
  }
  // The fault library preloaded beside the sanitizer runtime, with `faults` set.
  void launch_with_faults(std::vector<std::string> faults) {
    faults.push_back(std::string("LD_PRELOAD=") + VOXMERE_FAULT_INJECT);
    faults.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1");
    launch(std::move(faults));
  }
  json request(const json& r, std::chrono::milliseconds timeout = 60s) {
    service_->send(r);
    auto answer = service_->response(r["id"], timeout);
    EXPECT_TRUE(answer) << r.dump();
    return answer.value_or(json());
  }
  json start_request(const std::string& recording) {
    return json{{"id", "start-" + recording}, {"type", "start-meeting-recording"}, {"recordingId", recording},
                {"dir", (dir_ / recording).string()}, {"keepAudio", true}};
  }
  json cancel(const std::string& recording) {
    return request(json{{"id", "cancel-" + recording}, {"type", "cancel-meeting-recording"}, {"recordingId", recording}});
  }
  // The response to `id`, among the lines read so far (while waiting for another) or still to come.
  json answer_of(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    for (const std::string& line : service_->lines_read()) {
      const json l = json::parse(line);
      if (!l.contains("event") && l.value("id", "") == id) return l;
    }
    return service_->response(id, timeout).value_or(json());
  }
  // Every "meeting-recording-state" of `recording` the service has sent so far ("error" with its
  // message). A dictation cancel's event goes through the same queue behind them, so once it is
  // read nothing queued before it is still on the way.
  std::vector<std::string> states_of(const std::string& recording) {
    service_->send(json{{"id", "barrier"}, {"type", "cancel"}});
    EXPECT_TRUE(service_->read_until(
        [](const json& l) { return l.value("event", "") == "recording-state" && l.value("state", "") == "idle"; },
        60s));
    std::vector<std::string> states;
    for (const std::string& line : service_->lines_read()) {
      const json l = json::parse(line);
      if (l.value("event", "") != "meeting-recording-state" || l.value("recordingId", "") != recording) continue;
      states.push_back(l.value("state", "") + (l.contains("message") ? ": " + l.value("message", "") : ""));
    }
    return states;
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

// No sound server: the start waits for a microphone that cannot come (two attempts of 3 s) and is
// cancelled, either right behind it or once it waits for the microphone. The start's answer may come
// before the cancel's. Once cancelled, the start stops waiting for the microphone at once.
TEST_F(MeetingLastState, ACancelWhileTheStartWaitsForTheMicrophoneIsTheLastState) {
  TempDir nowhere;
  launch({"PULSE_SERVER=unix:" + (nowhere.path() / "none").string()});
  const bool cancel_in_the_wait[] = {true, false};
  for (const bool in_the_wait : cancel_in_the_wait) {
    const std::string recording = in_the_wait ? "waiting" : "early";
    SCOPED_TRACE(recording);
    service_->send(start_request(recording));
    if (in_the_wait) {
      ASSERT_TRUE(service_->wait_stderr("meeting mic startup stage=resolve-device-config", 60s));
    }
    EXPECT_EQ(cancel(recording), (json{{"id", "cancel-" + recording}, {"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(answer_of("start-" + recording),
              (json{{"id", "start-" + recording},
                    {"ok", false},
                    {"error", {{"kind", "busy"}, {"message", "Meeting recording was cancelled while it was starting"}}}}));
    EXPECT_EQ(states_of(recording), std::vector<std::string>{"idle"});
    EXPECT_FALSE(fs::exists(dir_ / recording));
    // Cut short in its wait for the microphone, not left to time out.
    if (in_the_wait) {
      EXPECT_TRUE(service_->wait_stderr("meeting microphone start called off", 120s));
    }
  }
}

class PulseMeetingLastState : public MeetingLastState {
 protected:
  void SetUp() override { VOXMERE_REQUIRE_PULSE(); }
};

// The stop is held while it writes audio/me.wav; the cancel comes then. The stop still answers, with
// the cancel's error, and the folder is gone.
TEST_F(PulseMeetingLastState, ACancelDuringTheStopIsTheLastState) {
  FlagFile hold(dir_ / "hold");
  const fs::path seen = dir_ / "held";
  launch_with_faults({"VOXMERE_FAULT_WRITE_HOLD_MATCH=me.wav", "VOXMERE_FAULT_WRITE_HOLD_WHILE=" + hold.path.string(),
                      "VOXMERE_FAULT_WRITE_HOLD_SEEN=" + seen.string()});
  EXPECT_EQ(request(start_request("late"))["ok"], true);
  service_->send(json{{"id", "stop-late"}, {"type", "stop-meeting-recording"}, {"recordingId", "late"}});
  ASSERT_TRUE(pulse::wait_until([&] { return fs::exists(seen); }, 120s));
  EXPECT_EQ(cancel("late"), (json{{"id", "cancel-late"}, {"ok", true}, {"result", nullptr}}));
  hold.clear();
  EXPECT_EQ(
      service_->response("stop-late", 60s).value_or(json()),
      (json{{"id", "stop-late"},
            {"ok", false},
            {"error", {{"kind", "busy"}, {"message", "Meeting recording was cancelled while it was finalizing"}}}}));
  EXPECT_EQ(states_of("late"), (std::vector<std::string>{"recording", "finalizing", "idle"}));
  EXPECT_FALSE(fs::exists(dir_ / "late"));
}

// The start's worker thread cannot be made: the start is answered with that error and gives back the
// slot and the folder, so the next start into the same folder records.
TEST_F(PulseMeetingLastState, AStartWhoseWorkerCannotBeMadeLeavesTheSlotFree) {
  const fs::path flag = dir_ / "no-threads";
  launch_with_faults({"VOXMERE_FAULT_THREADS_FAIL_WHILE=" + flag.string()});
  // The model loaded first, so that nothing else is making threads once the fault is on.
  EXPECT_EQ(request(json{{"id", "pre"}, {"type", "preload-meeting"}})["ok"], true);
  FlagFile no_threads(flag);
  const std::string refused = std::string("failed to spawn thread: ") + std::strerror(EAGAIN);
  EXPECT_EQ(request(start_request("again")),
            (json{{"id", "start-again"}, {"ok", false}, {"error", {{"kind", "modelError"}, {"message", refused}}}}));
  no_threads.clear();
  EXPECT_EQ(request(start_request("again")), (json{{"id", "start-again"}, {"ok", true}, {"result", nullptr}}));
  auto stopped = request(json{{"id", "stop"}, {"type", "stop-meeting-recording"}, {"recordingId", "again"}}, 90s);
  EXPECT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_TRUE(fs::exists(dir_ / "again" / "audio" / "me.wav"));
  EXPECT_EQ(states_of("again"), (std::vector<std::string>{"error: " + refused, "recording", "finalizing", "idle"}));
}

// The stop's worker thread cannot be made. For the running recording, "finalizing" was not true: the
// recording goes on, which its last state says, and a later stop finalizes it. A stop of an id that
// is not recording ends as any failed stop of it does.
TEST_F(PulseMeetingLastState, AStopWhoseWorkerCannotBeMadeLeavesATrueLastState) {
  const fs::path flag = dir_ / "no-threads";
  launch_with_faults({"VOXMERE_FAULT_THREADS_FAIL_WHILE=" + flag.string()});
  EXPECT_EQ(request(json{{"id", "pre"}, {"type", "preload-meeting"}})["ok"], true);
  EXPECT_EQ(request(start_request("going"))["ok"], true);
  const std::string refused = std::string("failed to spawn thread: ") + std::strerror(EAGAIN);
  const json refusal{{"kind", "modelError"}, {"message", refused}};
  {
    FlagFile no_threads(flag);
    for (const char* recording : {"going", "nobody"}) {
      SCOPED_TRACE(recording);
      auto stopped = request(json{{"id", std::string("stop-") + recording}, {"type", "stop-meeting-recording"},
                                  {"recordingId", recording}});
      EXPECT_EQ(stopped, (json{{"id", std::string("stop-") + recording}, {"ok", false}, {"error", refusal}}));
    }
  }
  EXPECT_EQ(states_of("going"), (std::vector<std::string>{"recording", "finalizing", "recording"}));
  EXPECT_EQ(states_of("nobody"), (std::vector<std::string>{"finalizing", "error: " + refused}));
  auto stopped = request(json{{"id", "stop"}, {"type", "stop-meeting-recording"}, {"recordingId", "going"}}, 90s);
  EXPECT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_TRUE(fs::exists(dir_ / "going" / "audio" / "me.wav"));
  EXPECT_EQ(states_of("going"),
            (std::vector<std::string>{"recording", "finalizing", "recording", "finalizing", "idle"}));
}

}  // namespace
}  // namespace voxmere::testing
