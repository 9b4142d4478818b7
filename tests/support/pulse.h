#pragma once
// Test helpers around the private PulseAudio daemon of tests/audio_fixture.cmake: run pactl, load and
// unload modules, feed the virtual microphone, record as "another application", and write tone WAVs.
// Every child talks to the private server only (PULSE_SERVER is set for it explicitly).
//
// The daemon (scripts/audio-up.sh): sink "speakers" (default sink), sink "micfeed" and the source
// "virtmic" (remap of micfeed.monitor, description "Virtual_Microphone", the default source).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>

#include "support/wav_bytes.h"

extern char** environ;

namespace voxmere::testing::pulse {

#ifdef VOXMERE_PULSE_SERVER
inline constexpr const char* kServer = VOXMERE_PULSE_SERVER;
inline constexpr const char* kDir = VOXMERE_PULSE_DIR;
#else
inline constexpr const char* kServer = "";
inline constexpr const char* kDir = "";
#endif

inline constexpr const char* kMicSource = "virtmic";
inline constexpr const char* kMicDescription = "Virtual_Microphone";
inline constexpr const char* kMicFeedSink = "micfeed";

// Why the private server cannot be used here (scripts/audio-up.sh could not start one and said why in
// DIR/unavailable, or it does not answer); none when it can. Tests that need it skip with the reason.
inline std::optional<std::string> unavailable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (std::string(kServer).empty()) return std::string("built without the private sound server fixture");
    std::FILE* note = std::fopen((std::string(kDir) + "/unavailable").c_str(), "r");
    if (note) {
      char line[512] = {};
      const std::size_t n = std::fread(line, 1, sizeof line - 1, note);
      std::fclose(note);
      std::string text(line, n);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return "no private sound server: " + text;
    }
    if (!std::filesystem::exists(std::string(kDir) + "/run/native"))
      return "no private sound server at " + std::string(kServer) + " (scripts/audio-up.sh did not start one)";
    return std::nullopt;
  }();
  return why;
}
#define VOXMERE_REQUIRE_PULSE()                                                \
  do {                                                                         \
    if (auto why_ = ::voxmere::testing::pulse::unavailable()) GTEST_SKIP() << *why_; \
  } while (0)

// Polls `pred` every 10 ms until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A child process (pactl, paplay, parecord, ...) that is stopped and reaped when the object goes.
class Child {
 public:
  // `stop_signal` is what the destructor sends first (SIGINT lets parecord close its stream cleanly).
  explicit Child(std::vector<std::string> argv, int stop_signal = SIGTERM, std::string* capture = nullptr)
      : stop_signal_(stop_signal) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("PULSE_SERVER=", 0) == 0 || entry.rfind("PULSE_SOURCE=", 0) == 0 ||
          entry.rfind("PULSE_SINK=", 0) == 0 || entry.rfind("PULSE_COOKIE=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    env.push_back(std::string("PULSE_SERVER=") + kServer);
    env.push_back(std::string("PULSE_COOKIE=") + kDir + "/cookie");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture && pipe2(out_pipe, O_CLOEXEC) == 0) {  // no other child may inherit it
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (out_pipe[1] >= 0) {
      close(out_pipe[1]);
      char buf[4096];
      ssize_t n;
      while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) capture->append(buf, static_cast<std::size_t>(n));
      close(out_pipe[0]);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  bool running() {
    if (pid_ < 0 || status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  // Waits for the child to end by itself; none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (pid_ < 0) return std::nullopt;
    wait_until([&] { return !running(); }, timeout);
    return status_;
  }
  void stop() {
    if (!running()) return;
    kill(pid_, stop_signal_);
    if (!wait(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  int stop_signal_;
  std::optional<int> status_;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

inline CommandResult pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  CommandResult result;
  Child child(std::move(args), SIGTERM, &result.out);
  result.status = child.wait(std::chrono::seconds(10)).value_or(-1);
  return result;
}

// A loaded module, unloaded again when the object goes.
class ScopedModule {
 public:
  ScopedModule(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> cmd{"load-module", name};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = pactl(cmd);
    if (r.status == 0) index_ = std::stoul(r.out);
  }
  ~ScopedModule() { unload(); }
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;

  bool loaded() const { return index_.has_value(); }
  void unload() {
    if (index_) pactl({"unload-module", std::to_string(*index_)});
    index_.reset();
  }

 private:
  std::optional<unsigned long> index_;
};

inline std::string default_source() {
  auto r = pactl({"get-default-source"});
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.status == 0 ? r.out : std::string();
}

// A module of the fixture's own set, found by name and argument text, unloaded for the object's life
// and loaded again (with the same arguments) afterwards; the default source is then put back.
class ScopedUnload {
 public:
  // `match` is a text the module's arguments contain, e.g. "source_name=virtmic".
  ScopedUnload(const std::string& module, const std::string& match) : module_(module) {
    default_source_ = default_source();
    auto r = pactl({"list", "short", "modules"});
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      auto end = r.out.find('\n', pos);
      std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? r.out.size() : end + 1;
      auto t1 = line.find('\t');
      if (t1 == std::string::npos) continue;
      auto t2 = line.find('\t', t1 + 1);
      std::string name = line.substr(t1 + 1, t2 - t1 - 1);
      std::string args = t2 == std::string::npos ? "" : line.substr(t2 + 1);
      if (name == module && args.find(match) != std::string::npos) {
        args_ = args;
        ok_ = pactl({"unload-module", line.substr(0, t1)}).status == 0;
        break;
      }
    }
  }
  ~ScopedUnload() {
    if (!ok_) return;
    std::vector<std::string> cmd{"load-module", module_};
    // The argument text is one word per key=value pair in the fixture's modules.
    std::size_t pos = 0;
    while (pos < args_.size()) {
      auto end = args_.find(' ', pos);
      if (end == std::string::npos) end = args_.size();
      if (end > pos) cmd.push_back(args_.substr(pos, end - pos));
      pos = end + 1;
    }
    pactl(cmd);
    if (!default_source_.empty()) pactl({"set-default-source", default_source_});
  }
  ScopedUnload(const ScopedUnload&) = delete;
  ScopedUnload& operator=(const ScopedUnload&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string module_;
  std::string args_;
  std::string default_source_;
  bool ok_ = false;
};

inline void set_default_source(const std::string& name) { pactl({"set-default-source", name}); }

// Names of the server's sources (monitors included), in index order.
inline std::vector<std::string> source_names() {
  auto r = pactl({"list", "short", "sources"});
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    auto end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? r.out.size() : end + 1;
    auto t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    auto t2 = line.find('\t', t1 + 1);
    names.push_back(line.substr(t1 + 1, t2 - t1 - 1));
  }
  return names;
}

// A second, stereo virtual microphone: null sink `sink` plus a two-channel remap of its monitor.
struct StereoMic {
  StereoMic(const std::string& sink, const std::string& source, const std::string& description, std::uint32_t rate = 48000)
      : sink_module("module-null-sink", {"sink_name=" + sink, "rate=" + std::to_string(rate), "channels=2",
                                         "sink_properties=device.description=" + sink + "_feed"}),
        source_module("module-remap-source", {"source_name=" + source, "master=" + sink + ".monitor", "channels=2",
                                              "source_properties=device.description=" + description}) {}
  bool loaded() const { return sink_module.loaded() && source_module.loaded(); }
  ScopedModule sink_module;
  ScopedModule source_module;
};

// Plays a WAV file into a sink (by default the virtual microphone's feed).
inline std::unique_ptr<Child> play(const std::filesystem::path& wav, const std::string& sink = kMicFeedSink) {
  return std::make_unique<Child>(std::vector<std::string>{"paplay", "-d", sink, wav.string()});
}

// "Another application" recording from a source, until the object goes.
inline std::unique_ptr<Child> record(const std::string& source = kMicSource) {
  return std::make_unique<Child>(
      std::vector<std::string>{"parecord", "-d", source, "--latency-msec=20", "--raw", "/dev/null"}, SIGINT);
}

// A 16-bit WAV of a sine tone; each channel c gets `gains[c]` times the tone (so {1, -1} gives
// left = -right).
inline void write_tone_wav(const std::filesystem::path& path, std::uint32_t rate, const std::vector<double>& gains,
                           double frequency, double amplitude, double seconds) {
  auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<std::int16_t> samples;
  samples.reserve(frames * gains.size());
  for (std::size_t i = 0; i < frames; ++i) {
    double s = amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate);
    for (double g : gains) samples.push_back(static_cast<std::int16_t>(std::lround(s * g * 32767.0)));
  }
  write_file(path, wav_bytes(1, static_cast<std::uint16_t>(gains.size()), rate, 16, pcm16(samples)));
}

// What another client (or the server's administrator) can do to the tap's stream: kill it.
inline bool kill_source_output(std::uint32_t index) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "voxmere-test");
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  int result = -1;  // -1 pending, 0 failed, 1 killed
  bool issued = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (result < 0 && std::chrono::steady_clock::now() < deadline) {
    pa_mainloop_iterate(loop, 0, nullptr);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
    if (state == PA_CONTEXT_READY && !issued) {
      issued = true;
      pa_operation* op = pa_context_kill_source_output(
          context, index, [](pa_context*, int success, void* r) { *static_cast<int*>(r) = success ? 1 : 0; }, &result);
      if (op) pa_operation_unref(op);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result == 1;
}

}  // namespace voxmere::testing::pulse
