// Input devices and microphone-use detection as the host sees them, against the private sound server.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string devices_line(const std::string& id, const json& devices) {
  return json{{"id", id}, {"ok", true}, {"result", {{"devices", devices}}}}.dump();
}
json device(const std::string& name, bool is_default) {
  return {{"id", name}, {"isDefault", is_default}, {"label", name}};
}
json list_request(const std::string& id) { return {{"id", id}, {"type", "list-input-devices"}}; }

TEST(PulseDevicesRequest, ListsTheServersMicrophonesInOrderWithTheDefaultMarked) {
  VOXMERE_REQUIRE_PULSE();
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  EXPECT_EQ(service->request_line(list_request("one")),
            devices_line("one", json::array({device("Virtual_Microphone", true)})));
  {
    pulse::StereoMic second("secondfeed", "secondmic", "Second_Mic");
    ASSERT_TRUE(second.loaded());
    EXPECT_EQ(service->request_line(list_request("two")),
              devices_line("two", json::array({device("Virtual_Microphone", true), device("Second_Mic", false)})));
    pulse::set_default_source("secondmic");
    EXPECT_EQ(service->request_line(list_request("moved")),
              devices_line("moved", json::array({device("Virtual_Microphone", false), device("Second_Mic", true)})));
    pulse::set_default_source(pulse::kMicSource);
  }
  {
    // Only monitors remain: they are what the computer plays, not microphones.
    pulse::ScopedUnload gone("module-remap-source", "source_name=virtmic");
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(service->request_line(list_request("none")), devices_line("none", json::array()));
  }
  EXPECT_EQ(service->request_line(list_request("back")),
            devices_line("back", json::array({device("Virtual_Microphone", true)})));
}

const std::string kActive = R"({"event":"meeting-signal","kind":"mic-active"})";
const std::string kReleased = R"({"event":"meeting-signal","kind":"mic-released"})";

json detection(const std::string& id, bool enabled) {
  return {{"id", id}, {"type", "set-meeting-detection"}, {"enabled", enabled}};
}
std::string ok_line(const std::string& id) { return json{{"id", id}, {"ok", true}, {"result", nullptr}}.dump(); }

// The next meeting-signal line within `timeout`, or none.
std::optional<std::string> next_signal(ServiceProcess& service, std::chrono::milliseconds timeout) {
  auto found = service.read_until([](const json& j) { return j.value("event", "") == "meeting-signal"; }, timeout);
  if (!found) return std::nullopt;
  return found->dump();
}

TEST(PulseDetectionRequest, OtherProgramsRecordingAMicrophoneStartAndEndSignals) {
  VOXMERE_REQUIRE_PULSE();
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  // Nobody records: enabling sends nothing, and a screen recorder of the computer's sound does not count.
  EXPECT_EQ(service->request_line(detection("on", true)), ok_line("on"));
  {
    auto screen_recorder = pulse::record("speakers.monitor");
    EXPECT_EQ(next_signal(*service, 2500ms), std::nullopt);
  }
  {
    auto recorder = pulse::record(pulse::kMicSource);
    EXPECT_EQ(next_signal(*service, 60s), kActive);
    EXPECT_EQ(next_signal(*service, 1500ms), std::nullopt);  // nothing while it goes on
    // Switching off and on again while it records: a fresh first scan signals again.
    EXPECT_EQ(service->request_line(detection("off", false)), ok_line("off"));
    EXPECT_EQ(service->request_line(detection("again", true)), ok_line("again"));
    EXPECT_EQ(next_signal(*service, 60s), kActive);
  }
  EXPECT_EQ(next_signal(*service, 60s), kReleased);
  EXPECT_EQ(service->request_line(detection("done", false)), ok_line("done"));
  {
    auto recorder = pulse::record(pulse::kMicSource);
    EXPECT_EQ(next_signal(*service, 3s), std::nullopt);  // off means off
  }
}

TEST(PulseDetectionRequest, SwitchingOffDoesNotWaitOutThePollPeriod) {
  VOXMERE_REQUIRE_PULSE();
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  auto recorder = pulse::record(pulse::kMicSource);
  EXPECT_EQ(service->request_line(detection("on", true)), ok_line("on"));
  ASSERT_EQ(next_signal(*service, 60s), kActive);
  recorder.reset();
  // Right after a scan the poll thread has just begun its one-second sleep; a plain sleep would hold
  // the request loop for most of that second.
  ASSERT_EQ(next_signal(*service, 60s), kReleased);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(service->request_line(detection("off", false)), ok_line("off"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 700ms);
}

}  // namespace
}  // namespace voxmere::testing
