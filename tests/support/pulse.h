#pragma once
// Test helpers around the private sound servers of tests/audio_fixture.cmake (a PulseAudio daemon and a
// PipeWire server with its pulse server; a test runs against one of them): run pactl, load and unload
// modules, feed the virtual microphone, record as "another application", and write tone WAVs. Every
// child talks to the private server only (PULSE_SERVER is set for it explicitly).
//
// Both servers have the devices of scripts/audio-common.sh: sink "speakers" (default sink), sink
// "micfeed" and the source "virtmic" (remap of micfeed.monitor, description "Virtual_Microphone", the
// default source).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
inline constexpr const char* kBuiltServer = VOXMERE_PULSE_SERVER;
inline constexpr const char* kBuiltDir = VOXMERE_PULSE_DIR;
#else
inline constexpr const char* kBuiltServer = "";
inline constexpr const char* kBuiltDir = "";
#endif

inline const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The server this test runs against: ctest names it for each test (tests/audio_fixture.cmake runs every
// sound test once per server); a binary run by hand uses the PulseAudio daemon compiled in.
inline const char* const kServer = env_or("VOXMERE_PULSE_SERVER", kBuiltServer);
inline const char* const kDir = env_or("VOXMERE_PULSE_DIR", kBuiltDir);

// What legitimately differs between the servers the tests run against, said here once.
struct ServerTraits {
  const char* kind;       // the VOXMERE_SOUND_SERVER value
  const char* up_script;  // what starts it (and writes DIR/unavailable when it cannot)
  const char* server_name;  // how "Server Name" of pactl info begins
  // PulseAudio checks a client's cookie and address; PipeWire's pulse server takes every client that
  // reaches its socket, so a refused client cannot be made there.
  bool refuses_clients;
  // PipeWire's pulse server (0.3.65) has no module-sine-source; ToneSource builds one from a null sink.
  bool sine_source;
  // PulseAudio's pipe source gives nothing while unfed and hands its recorders what is fed at once;
  // PipeWire's is clocked: silence while unfed, what is fed in real time, whole periods at a time
  // (support/mic_feed.h feeds it so that a recording still begins with the first fed sample).
  bool pipe_source_is_clocked;
  // PulseAudio gives a null sink's monitor (and a remap of it) the rate the sink was made with;
  // PipeWire gives the graph's current rate, one of the rates it is allowed (48 and 16 kHz here),
  // which follows the streams that ran last.
  bool source_keeps_its_rate;
};
inline const ServerTraits& server() {
  static const ServerTraits table[] = {
      {"pulseaudio", "scripts/audio-up.sh", "pulseaudio", true, true, false, true},
      {"pipewire", "scripts/pipewire-up.sh", "PulseAudio (on PipeWire ", false, false, true, false},
  };
  static const ServerTraits& chosen = [&]() -> const ServerTraits& {
    const std::string kind = env_or("VOXMERE_SOUND_SERVER", "pulseaudio");
    for (const auto& t : table)
      if (kind == t.kind) return t;
    return table[0];
  }();
  return chosen;
}

inline constexpr const char* kMicSource = "virtmic";
inline constexpr const char* kMicDescription = "Virtual_Microphone";
inline constexpr const char* kMicFeedSink = "micfeed";

// Why the private server cannot be used here (its start script could not start one and said why in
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
      return std::string("no private ") + server().kind + " server: " + text;
    }
    // PipeWire's pulse server is started again should it end (scripts/pw-keeper.sh); DIR/ready is
    // absent until it has its devices again.
    if (std::string(server().kind) == "pipewire") {
      // A restart on a loaded machine takes a while; the wait only ends one that never comes.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!std::filesystem::exists(std::string(kDir) + "/ready") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string socket = kServer;
    if (socket.rfind("unix:", 0) == 0) socket.erase(0, 5);
    if (!std::filesystem::exists(socket))
      return "no private sound server at " + std::string(kServer) + " (" + server().up_script + " did not start one)";
    return std::nullopt;
  }();
  return why;
}
#define VOXMERE_REQUIRE_PULSE()                                                \
  do {                                                                         \
    if (auto why_ = ::voxmere::testing::pulse::unavailable()) GTEST_SKIP() << *why_; \
  } while (0)

// The last lines of the private server's own logs, for a failure message: a server that dropped a
// device or restarted shows it there.
inline std::string server_log_tail(std::size_t max_bytes = 4000) {
  std::string out;
  for (const char* name : {"pipewire.log", "pipewire-pulse.log", "wireplumber.log", "pulse.log"}) {
    std::FILE* f = std::fopen((std::string(kDir) + "/" + name).c_str(), "r");
    if (!f) continue;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    if (text.size() > max_bytes) text.erase(0, text.size() - max_bytes);
    out += std::string("== ") + name + "\n" + text + "\n";
  }
  return out;
}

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
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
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
  result.status = child.wait(std::chrono::seconds(60)).value_or(-1);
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
      // PipeWire's pulse server adds a field after the arguments; PulseAudio's ends there.
      std::string args = t2 == std::string::npos ? "" : line.substr(t2 + 1, line.find('\t', t2 + 1) - t2 - 1);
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

// A microphone whose samples arrive exact: a 16 kHz mono float null sink (the feed), a remap of its
// monitor, and a silent stream that keeps the feed rendering. On PipeWire both say their rate. The
// feed's `node.rate` keeps its graph at 16 kHz whatever plays into it first (a new graph otherwise
// runs at 48 kHz); the remap's `audio.rate` keeps a source just made from being reported at 48 kHz
// until its links are made, a moment in which a microphone rebuilt would run at 48 kHz. Either would
// resample the scripted speech off its samples. PulseAudio keeps the sink's rate and ignores both.
inline std::unique_ptr<ScopedModule> exact_feed_sink(const std::string& sink, const std::string& description) {
  return std::make_unique<ScopedModule>(
      "module-null-sink",
      std::vector<std::string>{"sink_name=" + sink, "format=float32le", "rate=16000", "channels=1",
                               "sink_properties=\"device.description=" + description + " node.rate=1/16000\""});
}
inline std::unique_ptr<ScopedModule> exact_feed_mic(const std::string& source, const std::string& sink,
                                                    const std::string& description) {
  return std::make_unique<ScopedModule>(
      "module-remap-source",
      std::vector<std::string>{"source_name=" + source, "master=" + sink + ".monitor", "channels=1",
                               "source_properties=\"device.description=" + description + " audio.rate=16000\""});
}
// A 16 kHz mono float microphone read from the FIFO `fifo`, whose samples arrive exact. On PipeWire
// it says its rate as the remap above does, and keeps its graph at that rate as the feed does:
// either at 48 kHz would resample the scripted speech off its samples.
inline std::unique_ptr<ScopedModule> exact_pipe_mic(const std::string& source, const std::filesystem::path& fifo,
                                                    const std::string& description) {
  return std::make_unique<ScopedModule>(
      "module-pipe-source",
      std::vector<std::string>{"source_name=" + source, "file=" + fifo.string(), "format=float32le", "rate=16000",
                               "channels=1",
                               "source_properties=\"device.description=" + description +
                                   " node.rate=1/16000 audio.rate=16000\""});
}
// A silent low-latency stream keeps the null sink rendering in small blocks.
inline std::unique_ptr<Child> exact_feed_keepalive(const std::string& sink) {
  return std::make_unique<Child>(std::vector<std::string>{"pacat", "-p", "-d", sink, "--latency-msec=50", "--raw",
                                                          "--format=float32le", "--rate=16000", "--channels=1",
                                                          "/dev/zero"});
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

// A source that sounds a steady tone until the object goes, which unplugs it: a sine source where the
// server has one, else a remap of a null sink's monitor with a tone played into the sink.
class ToneSource {
 public:
  ToneSource(const std::string& name, const std::string& description, const std::filesystem::path& scratch) {
    if (server().sine_source) {
      source_ = std::make_unique<ScopedModule>(
          "module-sine-source", std::vector<std::string>{"source_name=" + name, "rate=48000",
                                                         "source_properties=device.description=" + description});
      return;
    }
    feed_ = std::make_unique<ScopedModule>(
        "module-null-sink", std::vector<std::string>{"sink_name=" + name + "_feed", "rate=48000", "channels=1",
                                                     "sink_properties=device.description=" + name + "_feed"});
    source_ = std::make_unique<ScopedModule>(
        "module-remap-source",
        std::vector<std::string>{"source_name=" + name, "master=" + name + "_feed.monitor", "channels=1",
                                 "source_properties=device.description=" + description});
    const auto wav = scratch / (name + "_tone.wav");
    write_tone_wav(wav, 48000, {1.0}, 440.0, 0.5, 60.0);  // the amplitude of module-sine-source
    player_ = play(wav, name + "_feed");
  }
  ~ToneSource() {
    source_.reset();  // the unplug comes first, while the tone still plays
    player_.reset();
    feed_.reset();
  }
  ToneSource(const ToneSource&) = delete;
  ToneSource& operator=(const ToneSource&) = delete;
  bool loaded() const { return source_->loaded() && (!feed_ || feed_->loaded()); }

 private:
  std::unique_ptr<ScopedModule> feed_;
  std::unique_ptr<ScopedModule> source_;
  std::unique_ptr<Child> player_;
};

// What another client (or the server's administrator) can do to the tap's stream: kill it.
inline bool kill_source_output(std::uint32_t index) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "voxmere-test");
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  int result = -1;  // -1 pending, 0 failed, 1 killed
  bool issued = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
