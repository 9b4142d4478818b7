/*
 * Scripts the platform and clock interfaces the tap supervisor depends on, so each outcome is set
 * by a test field instead of real hardware. `FakeClock` moves virtual time forward only when the
 * code under test sleeps. `FakePlatform` answers each step from its public fields, logs its calls
 * and counts every create and destroy, so tests can check that builds and teardowns balance. Audio
 * reaches the code only through `fire`, and only after `create_io_proc` has stored a callback and
 * `start_device` has marked the device started. A later `stop_device` makes `fire` do nothing
 * again.
 */
#pragma once
// A scripted tap platform and a virtual clock, for the supervisor rules a real sound server cannot
// be made to show on demand (rates of 0, wedged output devices, minutes of rate limits).

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system_audio/tap.h"
#include "system_audio/version.h"

namespace voxmere::system_audio::testing {

// Starts one hour past the clock's epoch; `elapsed()` is measured from that start, so it begins at
// zero.
class FakeClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  // Returns at once. The sleep is logged in `slept`, and `on_sleep` runs after time has moved on,
  // so a test can change platform fields at a given virtual time, for example 5000 ms into the
  // run.
  void sleep_for(std::chrono::milliseconds d) override {
    now_ += d;
    slept.push_back(d);
    if (on_sleep) on_sleep(elapsed());
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  std::function<void(std::chrono::milliseconds)> on_sleep;
  std::vector<std::chrono::milliseconds> slept;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::steady_clock::time_point now_ = start_;
};

class FakePlatform final : public TapPlatform {
 public:
  std::string version = "15.0";
  std::optional<ObjectId> output = 7;   // none: the default output cannot be read
  std::optional<bool> running = false;  // none: its running state cannot be read
  // Called on each `nominal_sample_rate` query, so a test can return 0, an error, or a rate that
  // changes from one query to the next.
  std::function<PlatformResult<double>()> rate = [] { return 48000.0; };
  // A step named here fails with this status ("output", "uid", "tap", "tap_uid", "aggregate",
  // "io_proc", "start", "stop"); `failures_left` limits how often (negative: always).
  std::map<std::string, PlatformStatus> fail;
  // One count shared by every named step. With `fail` holding "tap" and "start" and
  // `failures_left` at 1, only the first of those steps to run fails.
  int failures_left = -1;

  std::vector<std::string> calls;
  // Counters for create/destroy balance checks; `builds_started` is never changed in this class.
  int taps_created = 0, taps_destroyed = 0, devices_created = 0, devices_destroyed = 0, builds_started = 0;

  bool supports_process_taps() override { return version_supports_process_taps(version); }

  // A scripted failure takes precedence over a missing output, which reports its own status -1.
  PlatformResult<ObjectId> default_output_device() override {
    if (auto f = failing("output")) return tl::make_unexpected(*f);
    if (!output) return tl::make_unexpected(PlatformStatus{-1, "no output", false});
    return *output;
  }
  PlatformResult<std::string> device_uid(ObjectId device) override {
    if (auto f = failing("uid")) return tl::make_unexpected(*f);
    return "out-" + std::to_string(device);
  }
  // Tap ids run 101, 102, and so on, and aggregate ids run 201 and up, so the two kinds of id
  // never overlap.
  PlatformResult<ObjectId> create_process_tap() override {
    if (auto f = failing("tap")) return tl::make_unexpected(*f);
    record("create_tap");
    ++taps_created;
    return 100 + taps_created;
  }
  // Destroy calls cannot fail; they only log and count.
  void destroy_process_tap(ObjectId) override {
    record("destroy_tap");
    ++taps_destroyed;
  }
  PlatformResult<std::string> tap_uid(ObjectId tap) override {
    if (auto f = failing("tap_uid")) return tl::make_unexpected(*f);
    return "tap-" + std::to_string(tap);
  }
  PlatformResult<ObjectId> create_aggregate_device(const AggregateDescription& d) override {
    if (auto f = failing("aggregate")) return tl::make_unexpected(*f);
    record("create_aggregate");
    descriptions.push_back(d);
    ++devices_created;
    return 200 + devices_created;
  }
  void destroy_aggregate_device(ObjectId) override {
    record("destroy_aggregate");
    ++devices_destroyed;
  }
  PlatformResult<double> nominal_sample_rate(ObjectId) override { return rate(); }
  // The callback and its data are stored under `proc_mutex`, the same lock `fire` holds while
  // calling them.
  PlatformResult<ObjectId> create_io_proc(ObjectId, IoProc p, void* data) override {
    if (auto f = failing("io_proc")) return tl::make_unexpected(*f);
    record("create_io_proc");
    std::lock_guard lock(proc_mutex);
    proc = p;
    client_data = data;
    return 1;
  }
  PlatformResult<void> start_device(ObjectId, ObjectId) override {
    if (auto f = failing("start")) return tl::make_unexpected(*f);
    record("start");
    std::lock_guard lock(proc_mutex);
    started = true;
    return {};
  }
  // `started` is cleared before the failure check, so even a stop that reports an error ends
  // `fire` deliveries.
  PlatformResult<void> stop_device(ObjectId, ObjectId) override {
    record("stop");
    {
      std::lock_guard lock(proc_mutex);
      started = false;
    }
    if (auto f = failing("stop")) return tl::make_unexpected(*f);
    return {};
  }
  // When `running` is empty this returns status -2, which is kept apart from the -1 of a missing
  // output.
  PlatformResult<bool> device_is_running_somewhere(ObjectId) override {
    if (!running) return tl::make_unexpected(PlatformStatus{-2, "no property", false});
    return *running;
  }

  // One IO callback on the running device, as the platform's IO thread would make it.
  void fire(const std::vector<float>& interleaved, std::uint32_t channels) {
    std::lock_guard lock(proc_mutex);
    if (!started || !proc) return;
    // The buffer's size is in bytes: four per float sample.
    TapBuffer buffer{interleaved.data(), static_cast<std::uint32_t>(interleaved.size() * 4), channels};
    proc(client_data, std::span<const TapBuffer>(&buffer, 1));
  }

  std::vector<AggregateDescription> descriptions;

 private:
  // Steps that are not in `fail` never use up `failures_left`; a count of zero turns off every
  // scripted failure.
  std::optional<PlatformStatus> failing(const std::string& step) {
    auto it = fail.find(step);
    if (it == fail.end() || failures_left == 0) return std::nullopt;
    if (failures_left > 0) --failures_left;
    return it->second;
  }
  void record(const std::string& call) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(call);
  }
  std::mutex calls_mutex;
  std::mutex proc_mutex;
  IoProc proc = nullptr;
  void* client_data = nullptr;
  bool started = false;
};

}  // namespace voxmere::system_audio::testing
