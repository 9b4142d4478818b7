#pragma once
// A private PulseAudio server for the audio benchmarks (scripts/audio-up.sh, started and stopped
// here, reached only through PULSE_SERVER; or PipeWire's pulse server, scripts/pipewire-up.sh) with a 48 kHz stereo virtual microphone "benchmic" fed
// from a file all the time, and the small process helpers the benchmarks use around it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_pulse {

// The server's folder while it runs; whether it is PipeWire's; the feeding players.
inline std::string g_dir;
inline bool g_pipewire = false;
inline std::vector<pid_t> g_children;

// Starts a program with its standard streams on /dev/null; -1 when it cannot be started.
inline pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end; its exit status, or -1.
inline int run(std::vector<std::string> args) {
  pid_t pid = spawn(std::move(args));
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes "--pipewire" out of the arguments: the benchmark then runs on PipeWire's pulse server.
inline void take_server_flag(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::string(argv[i]) == "--pipewire") {
      g_pipewire = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

inline const char* server_name() { return g_pipewire ? "pipewire" : "pulseaudio"; }

// Starts the server in a new folder named from `folder_template` (mkdtemp form), with the virtual
// microphone fed from `feed` (raw s16le 48 kHz stereo, e.g. /dev/zero or /dev/urandom).
inline bool server_up(std::string folder_template, const std::string& feed) {
  using namespace std::chrono_literals;
  if (!mkdtemp(folder_template.data())) return false;
  g_dir = folder_template;
  const std::string up = g_pipewire ? "/scripts/pipewire-up.sh" : "/scripts/audio-up.sh";
  if (run({std::string(VOXMERE_SOURCE_DIR) + up, g_dir}) != 0) return false;
  setenv("PULSE_SERVER", ("unix:" + g_dir + (g_pipewire ? "/run/pulse/native" : "/run/native")).c_str(), 1);
  setenv("PULSE_COOKIE", (g_dir + "/cookie").c_str(), 1);
  unsetenv("PULSE_SOURCE");
  run({"pactl", "load-module", "module-null-sink", "sink_name=benchfeed", "rate=48000", "channels=2",
       "sink_properties=device.description=Bench_Feed"});
  run({"pactl", "load-module", "module-remap-source", "source_name=benchmic", "master=benchfeed.monitor",
       "channels=2", "source_properties=device.description=Bench_Mic"});
  g_children.push_back(spawn({"pacat", "-p", "-d", "benchfeed", "--latency-msec=20", "--raw", "--format=s16le",
                              "--rate=48000", "--channels=2", feed}));
  std::this_thread::sleep_for(500ms);
  return true;
}

// Stops the players and the server by their pids and removes the folder.
inline void server_down() {
  for (pid_t pid : g_children) {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  g_children.clear();
  if (!g_dir.empty()) {
    run({std::string(VOXMERE_SOURCE_DIR) + (g_pipewire ? "/scripts/pipewire-down.sh" : "/scripts/audio-down.sh"), g_dir});
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
}

}  // namespace bench_pulse
