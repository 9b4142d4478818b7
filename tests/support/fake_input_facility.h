#pragma once
// A scripted audio input facility for what a real sound server cannot be made to do: sample formats
// other than F32, refused formats, names that fail to read, build and start failures, streams that
// stall, report errors on demand, or whose discard blocks.
//
//   auto mic = std::make_shared<FakeDevice>("Mic", InputConfig{2, 48000, SampleFormat::I16, {}});
//   ScopedFakeHost host({mic}, mic);          // installed as the default host until it goes
//   ... start a capture ...
//   auto stream = mic->wait_stream();         // the latest stream built on it
//   stream->deliver_i16({100, -100});         // runs the data callback on this thread
//   stream->fail("device gone");              // runs the error callback
//
// A stream may also feed itself from its own thread (`auto_feed`), as a real device would.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/input_facility.h"

namespace voxmere::testing::fake_audio {

using audio::facility::DataCallback;
using audio::facility::Device;
using audio::facility::ErrorCallback;
using audio::facility::FacilityResult;
using audio::facility::Host;
using audio::facility::InputConfig;
using audio::facility::InputStream;
using audio::facility::SampleBuffer;
using audio::facility::SampleFormat;

// What the streams built on a device do.
struct StreamScript {
  std::optional<std::string> build_error;  // build_input_stream fails with this text
  std::optional<std::string> play_error;   // play fails with this text
  std::chrono::milliseconds discard_delay{0};  // the stream's destructor blocks this long
  // When set, a playing stream delivers buffers of `auto_feed_frames` frames of this F32 value
  // (converted to the stream's format) every `auto_feed_period` from a thread of its own.
  std::optional<float> auto_feed;
  std::uint32_t auto_feed_frames = 480;
  std::chrono::milliseconds auto_feed_period{10};
  // Runs on the capturing thread inside a successful play, after the stream started playing.
  std::function<void()> on_play;

  static StreamScript failing_build(std::string text) {
    StreamScript s;
    s.build_error = std::move(text);
    return s;
  }
  static StreamScript failing_play(std::string text) {
    StreamScript s;
    s.play_error = std::move(text);
    return s;
  }
  static StreamScript blocking_discard(std::chrono::milliseconds delay) {
    StreamScript s;
    s.discard_delay = delay;
    return s;
  }
  static StreamScript feeding(float value, std::uint32_t frames = 480,
                              std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
    StreamScript s;
    s.auto_feed = value;
    s.auto_feed_frames = frames;
    s.auto_feed_period = period;
    return s;
  }
};

// The test's view of one built stream; stays valid after the stream is discarded.
class FakeStreamControl {
 public:
  FakeStreamControl(InputConfig config, DataCallback on_data, ErrorCallback on_error)
      : config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  const InputConfig& config() const { return config_; }
  bool playing() const { return playing_.load(); }
  bool discarded() const { return discarded_.load(); }
  std::uint64_t delivered() const { return delivered_.load(); }

  // Runs the data callback with raw interleaved values (of the stream's format); false when the
  // stream is not playing or already discarded.
  bool deliver_raw(const void* data, std::size_t samples, std::optional<SampleFormat> format = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (!playing_ || discarded_) return false;
    on_data_(SampleBuffer{format.value_or(config_.format), data, samples});
    ++delivered_;
    return true;
  }
  bool deliver_f32(const std::vector<float>& v) { return deliver_raw(v.data(), v.size(), SampleFormat::F32); }
  bool deliver_i16(const std::vector<std::int16_t>& v) { return deliver_raw(v.data(), v.size(), SampleFormat::I16); }
  bool deliver_u16(const std::vector<std::uint16_t>& v) { return deliver_raw(v.data(), v.size(), SampleFormat::U16); }
  // A buffer of `frames` frames with every sample equal to `value` (an F32 value converted to the
  // stream's own format).
  bool deliver_constant(float value, std::size_t frames) {
    std::size_t n = frames * config_.channels;
    switch (config_.format) {
      case SampleFormat::I16:
        return deliver_i16(std::vector<std::int16_t>(n, static_cast<std::int16_t>(value * 32767.0f)));
      case SampleFormat::U16:
        return deliver_u16(std::vector<std::uint16_t>(n, static_cast<std::uint16_t>(value * 32767.0f + 32768.0f)));
      default:
        return deliver_f32(std::vector<float>(n, value));
    }
  }
  // Runs the error callback.
  bool fail(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (discarded_) return false;
    on_error_(text);
    return true;
  }

 private:
  friend class FakeStream;
  InputConfig config_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::mutex mutex_;  // held while a callback runs, so a discard waits for it
  std::atomic<bool> playing_{false};
  std::atomic<bool> discarded_{false};
  std::atomic<std::uint64_t> delivered_{0};
};

class FakeStream : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamControl> control, StreamScript script)
      : control_(std::move(control)), script_(std::move(script)) {}
  ~FakeStream() override {
    stop_feed_ = true;
    if (feeder_.joinable()) feeder_.join();
    {
      std::lock_guard lock(control_->mutex_);
      control_->discarded_ = true;
    }
    if (script_.discard_delay.count() > 0) std::this_thread::sleep_for(script_.discard_delay);
  }
  FacilityResult<void> play() override {
    if (script_.play_error) return tl::make_unexpected(*script_.play_error);
    control_->playing_ = true;
    if (script_.auto_feed && !feeder_.joinable()) {
      feeder_ = std::thread([this] {
        while (!stop_feed_) {
          control_->deliver_constant(*script_.auto_feed, script_.auto_feed_frames);
          std::this_thread::sleep_for(script_.auto_feed_period);
        }
      });
    }
    if (script_.on_play) script_.on_play();
    return {};
  }

 private:
  std::shared_ptr<FakeStreamControl> control_;
  StreamScript script_;
  std::atomic<bool> stop_feed_{false};
  std::thread feeder_;
};

class FakeDevice : public Device {
 public:
  // `name` none: reading the name fails. `config` none: the default configuration fails.
  FakeDevice(std::optional<std::string> name, std::optional<InputConfig> config, bool input = true)
      : name_(std::move(name)), config_(config), input_(input) {}

  // Changes what the next streams do (thread-safe).
  void set_script(StreamScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  bool supports_input() const override { return input_; }
  FacilityResult<std::string> name() const override {
    if (!name_) return tl::make_unexpected(std::string("name unavailable"));
    return *name_;
  }
  FacilityResult<InputConfig> default_input_config() const override {
    if (!config_) return tl::make_unexpected(std::string("no input configuration"));
    return *config_;
  }
  FacilityResult<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                                  ErrorCallback on_error) const override {
    std::lock_guard lock(mutex_);
    ++builds_;
    if (script_.build_error) return tl::make_unexpected(*script_.build_error);
    auto control = std::make_shared<FakeStreamControl>(config, std::move(on_data), std::move(on_error));
    streams_.push_back(control);
    cv_.notify_all();
    return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(control, script_));
  }

  std::size_t builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
  }
  std::vector<std::shared_ptr<FakeStreamControl>> streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  // The latest stream once at least `count` were built; none after `timeout`.
  std::shared_ptr<FakeStreamControl> wait_stream(std::size_t count = 1,
                                                 std::chrono::milliseconds timeout = std::chrono::minutes(2)) const {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return streams_.size() >= count; })) return nullptr;
    return streams_.back();
  }
  // Waits until the latest stream plays.
  std::shared_ptr<FakeStreamControl> wait_playing(std::size_t count = 1,
                                                  std::chrono::milliseconds timeout = std::chrono::minutes(2)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto stream = wait_stream(count, timeout);
    while (stream && !stream->playing()) {
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return stream;
  }

 private:
  std::optional<std::string> name_;
  std::optional<InputConfig> config_;
  bool input_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  StreamScript script_;
  mutable std::size_t builds_ = 0;
  mutable std::vector<std::shared_ptr<FakeStreamControl>> streams_;
};

class FakeHost : public Host {
 public:
  FakeHost(std::vector<std::shared_ptr<Device>> devices, std::shared_ptr<Device> default_device,
           std::optional<std::string> enumerate_error = std::nullopt)
      : devices_(std::move(devices)), default_(std::move(default_device)), error_(std::move(enumerate_error)) {}
  FacilityResult<std::vector<std::shared_ptr<Device>>> devices() override {
    if (error_) return tl::make_unexpected(*error_);
    return devices_;
  }
  std::shared_ptr<Device> default_input_device() override { return default_; }

 private:
  std::vector<std::shared_ptr<Device>> devices_;
  std::shared_ptr<Device> default_;
  std::optional<std::string> error_;
};

// Installs a fake host as the default host for its lifetime.
class ScopedFakeHost {
 public:
  ScopedFakeHost(std::vector<std::shared_ptr<Device>> devices, std::shared_ptr<Device> default_device,
                 std::optional<std::string> enumerate_error = std::nullopt)
      : host_(std::make_shared<FakeHost>(std::move(devices), std::move(default_device), std::move(enumerate_error))) {
    audio::facility::set_default_host(host_);
  }
  ~ScopedFakeHost() { audio::facility::set_default_host(nullptr); }
  ScopedFakeHost(const ScopedFakeHost&) = delete;
  ScopedFakeHost& operator=(const ScopedFakeHost&) = delete;
  FakeHost& host() { return *host_; }

 private:
  std::shared_ptr<FakeHost> host_;
};

inline InputConfig config(std::uint16_t channels, std::uint32_t rate, SampleFormat format = SampleFormat::F32) {
  return InputConfig{channels, rate, format, {}};
}

}  // namespace voxmere::testing::fake_audio
